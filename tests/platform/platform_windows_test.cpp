// Behaviour of the Windows platform layer that only a Windows build can show.

#include <gtest/gtest.h>

#ifdef _WIN32

#include <windows.h>

#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"
#include "utils/aligned.hpp"
#include "utils/file_finder.hpp"
#include "utils/log.hpp"
#include "utils/platform/platform.hpp"
#include "utils/platform/windows_seams.hpp"

namespace {

namespace platform = utils::platform;
namespace fs = boost::filesystem;

// Puts a recorder in place of SetConsoleTextAttribute for the life of the fixture.
class ConsoleAttributes : public ::testing::Test {
protected:
    // The recorded calls outlive a single fixture, so they are cleared for each test. The old
    // setter must be saved before the new one goes in, or TearDown would put the recorder back.
    void SetUp() override {
        calls().clear();
        saved_ = platform::detail::console_attribute_setter;
        platform::detail::console_attribute_setter = &record;
    }
    // GoogleTest runs this even when an ASSERT ended the test body early, so the recorder does not
    // leak into later tests.
    void TearDown() override { platform::detail::console_attribute_setter = saved_; }

    // Static because `record` is called through a plain function pointer and has no fixture object
    // to reach.
    static std::vector<std::pair<void*, unsigned short>>& calls() {
        static std::vector<std::pair<void*, unsigned short>> recorded;
        return recorded;
    }

private:
    static int record(void* handle, unsigned short attribute) {
        calls().emplace_back(handle, attribute);
        // Non-zero is how a Win32 BOOL call reports success.
        return 1;
    }
    platform::detail::ConsoleAttributeSetter saved_ = nullptr;
};

TEST_F(ConsoleAttributes, EachAttributeGoesToTheStandardErrorHandle) {
    ASSERT_TRUE(platform::stderr_has_console());
    const int attributes[] = {platform::attr_plain, platform::attr_info, platform::attr_warning,
                              platform::attr_critical, platform::attr_reset};
    {
        // The block ends the lock before the checks run.
        platform::StderrLock lock;
        for (int attribute : attributes) platform::set_console_attribute(attribute);
    }
    HANDLE stderr_handle = GetStdHandle(STD_ERROR_HANDLE);
    // Must stop the test on a mismatch: the loop runs to calls().size() and would read past
    // `expected` if there were more than five.
    ASSERT_EQ(calls().size(), 5u);
    const unsigned short expected[] = {7, 15, 14, 12, 263};
    for (size_t i = 0; i < calls().size(); ++i) {
        EXPECT_EQ(calls()[i].first, stderr_handle) << "call " << i;
        EXPECT_EQ(calls()[i].second, expected[i]) << "call " << i;
    }
}

TEST_F(ConsoleAttributes, NoStandardErrorHandleMeansNoAttributeCall) {
    // The handle belongs to the whole process, so it is put back before any check, and the answer
    // found without it is kept in `has_console` until then.
    HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, nullptr));
    const bool has_console = platform::stderr_has_console();
    platform::set_console_attribute(platform::attr_warning);
    SetStdHandle(STD_ERROR_HANDLE, saved);
    EXPECT_FALSE(has_console);
    EXPECT_TRUE(calls().empty());
}

TEST_F(ConsoleAttributes, FrontEndColoursEachLevelAndResets) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain pointer; each wraps one variadic log
        // function.
        void (*log)(const char* text);
        unsigned short colour;
    };
    const std::vector<Case> cases = {
        {"plain grey", [](const char* text) { utils::log_plain("%s", text); }, 7},
        {"info timestamp bright white", [](const char* text) { utils::log_info("%s", text); }, 15},
        {"warning yellow", [](const char* text) { utils::log_warning("%s", text); }, 14},
        {"critical bright red", [](const char* text) { utils::log_critical("%s", text); }, 12},
    };
    // The counts below are for logging with no global logger installed; one left behind by another
    // test stops this test here.
    ASSERT_EQ(utils::global_logger(), nullptr);
    int serial = 0;
    for (const Case& c : cases) {
        calls().clear();
        const std::string text = "colour check " + std::to_string(++serial) + "\n";
        c.log(text.c_str());
        // One call for the colour and one for the reset. The list is cleared for each case, so the
        // indexes start again at 0.
        ASSERT_EQ(calls().size(), 2u) << c.name;
        EXPECT_EQ(calls()[0].second, c.colour) << c.name;
        EXPECT_EQ(calls()[1].second, 263) << c.name;
    }
}

TEST_F(ConsoleAttributes, QuietEntriesLeaveTheConsoleAlone) {
    utils::log_info_quiet("quiet colour check\n");
    utils::log_plain_quiet("quiet colour check\n");
    EXPECT_TRUE(calls().empty());
}

// A suite of its own, since GoogleTest does not let TEST and TEST_F share a suite name, and
// without the fixture no recorder stands in for the setter.
TEST(ConsoleAttributeCall, FailureOnARedirectedStreamIsIgnored) {
    // Under CTest stderr is a pipe, where SetConsoleTextAttribute fails; nothing may come of it.
    platform::StderrLock lock;
    platform::set_console_attribute(platform::attr_critical);
    platform::set_console_attribute(platform::attr_reset);
    SUCCEED();
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, and a char above 0x7F is negative
    // where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(ModulePath, NamesThisTestProgramWithBackslashes) {
    const std::string path = platform::module_path();
    // Guarantees that path[0] and substr(1, 2) below have characters to look at.
    ASSERT_GT(path.size(), 3u);
    // An absolute Windows path: drive, colon, backslash.
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(path[0]))) << path;
    EXPECT_EQ(path.substr(1, 2), ":\\") << path;
    const size_t cut = path.rfind('\\');
    ASSERT_NE(cut, std::string::npos) << path;
    // Lower-cased because Windows file names ignore case, and the reported spelling need not match
    // the one built.
    EXPECT_EQ(lower(path.substr(cut + 1)), "platform_windows_test.exe") << path;
}

TEST(ModulePath, MatchesTheProgramFileOfTheProcess) {
    char program[MAX_PATH];
    // A null module means the program file of the process. The returned length leaves out the
    // terminator, and 0 means failure.
    const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    ASSERT_GT(length, 0u);
    // Statically linked: the library's code lives in the executable itself.
    EXPECT_EQ(platform::module_path(), std::string(program, length));
}

TEST(OwnModule, FileIsTheExeAndDirIsCutAtTheLastBackslash) {
    const std::string& file = utils::own_module_file();
    EXPECT_EQ(file, platform::module_path());
    const size_t cut = file.rfind('\\');
    ASSERT_NE(cut, std::string::npos) << file;
    EXPECT_EQ(lower(file.substr(cut + 1)), "platform_windows_test.exe");
    // The backslash itself is dropped too: "C:\t\platform_windows_test.exe" gives "C:\t".
    EXPECT_EQ(utils::own_module_dir(), file.substr(0, cut));
}

// Code-page conversions against the ANSI code page that Wine or Windows reports.
class Windows1252 : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, whose expected bytes hold for code page 1252
        // alone.
        if (GetACP() != 1252) GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 1252";
    }
};

TEST_F(Windows1252, CharsetIsNamedAfterTheCodePage) {
    EXPECT_EQ(platform::ansi_charset(), "CP1252");
}

TEST_F(Windows1252, ConvertsBothWays) {
    struct Case {
        const char* name;
        std::string ansi;
        std::string utf8;
    };
    // "\x80" and "5" are separate literals because a hex escape takes every hex digit that
    // follows, so "\x805" would be one escape. The embedded-zero strings give their length, since
    // construction from a bare literal stops at the first zero.
    const std::vector<Case> cases = {
        {"ascii stays", "plain", "plain"},
        {"latin letter", "caf\xe9", "caf\xc3\xa9"},
        // 0x80 is the euro sign in 1252, where ISO-8859-1 has a control character.
        {"euro sign of the windows code page",
         "\x80"
         "5",
         "\xe2\x82\xac"
         "5"},
        {"curly quotes", "\x93q\x94", "\xe2\x80\x9cq\xe2\x80\x9d"},
        {"embedded zero kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    // Each pair is converted in both directions, so a case may hold only text that survives the
    // round trip unchanged.
    for (const Case& c : cases) {
        std::string utf8;
        EXPECT_TRUE(platform::ansi_to_utf8(c.ansi, utf8)) << c.name;
        EXPECT_EQ(utf8, c.utf8) << c.name;
        std::string ansi;
        EXPECT_TRUE(platform::utf8_to_ansi(c.utf8, ansi)) << c.name;
        EXPECT_EQ(ansi, c.ansi) << c.name;
    }
}

TEST_F(Windows1252, CharacterOutsideTheCodePageIsRefused) {
    std::string ansi;
    // CYRILLIC SMALL LETTER ZHE has no form in 1252, and no best-fit stand-in is taken.
    EXPECT_FALSE(platform::utf8_to_ansi("\xd0\xb6", ansi));
}

// 0xFF occurs in no valid UTF-8, whatever the ANSI code page, so this needs no Windows1252
// fixture. The literal is split before "b" because b is a hex digit and would join the escape.
TEST(CodePages, InvalidUtf8IsRefusedOnTheWayToAnsi) {
    std::string ansi;
    EXPECT_FALSE(
        platform::utf8_to_ansi("a\xff"
                               "b",
                               ansi));
}

TEST(ThreadName, RaisingTheNamingExceptionWithoutDebuggerGoesOn) {
    // An attached debugger could take the exception first, and the test would then say nothing
    // about the process handling it alone.
    ASSERT_FALSE(platform::debugger_attached());
    bool reached = false;
    std::thread worker([&] {
        platform::set_current_thread_name("named worker");
        reached = true;
    });
    // The join also orders the worker's write to `reached` before the read below, so a plain bool
    // is enough.
    worker.join();
    EXPECT_TRUE(reached);
}

TEST(ThreadPriority, LevelsMapToIdleAndNormal) {
    int seen_idle = 0;
    int seen_normal = 0;
    std::error_code idle_error;
    std::error_code normal_error;
    // Runs on a thread of its own so that the test's main thread keeps its priority. Idle comes
    // first: a new thread starts at normal, so asking for level 0 first would pass even if the
    // call did nothing.
    std::thread worker([&] {
        idle_error = platform::set_current_thread_priority(1);
        seen_idle = GetThreadPriority(GetCurrentThread());
        normal_error = platform::set_current_thread_priority(0);
        seen_normal = GetThreadPriority(GetCurrentThread());
    });
    worker.join();
    EXPECT_FALSE(idle_error) << idle_error.message();
    EXPECT_FALSE(normal_error) << normal_error.message();
    EXPECT_EQ(seen_idle, THREAD_PRIORITY_IDLE);
    EXPECT_EQ(seen_normal, THREAD_PRIORITY_NORMAL);
}

TEST(ThreadPriority, RefusalTextComesFromTheSystemMessageTable) {
    const std::error_category& category = platform::detail::windows_category();
    const std::string text = std::error_code(ERROR_ACCESS_DENIED, category).message();
    // Stops the test on an empty text, for which back() below is undefined.
    ASSERT_FALSE(text.empty());
    // System messages usually end in a line break, which must be gone, along with any trailing
    // space, for the text to fit inside a log line.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
    // The text of a code that has none is a fixed placeholder.
    EXPECT_EQ(std::error_code(0x2FFFFFFF, category).message(), "unknown error");
}

TEST(ThreadPriority, ThreadIdIsTheSystemsId) {
    // DWORD and long are both 32 bits wide on Windows, so the cast keeps every bit of the id.
    EXPECT_EQ(platform::current_thread_id(), static_cast<long>(GetCurrentThreadId()));
}

// Files in a directory of their own, named with the platform's separator.
class WindowsFiles : public ::testing::Test {
protected:
    // Returns a temporary; a c_str() taken from it in a call's arguments lasts until that call
    // returns.
    std::string path(const char* name) const { return (fs::path(dir_.path()) / name).string(); }

private:
    utils::testing::TempDir dir_{"platform-windows"};
};

// Goes from stream to descriptor to system handle. The handle still belongs to the stream and must
// not be closed here. On failure the result is 0, which would look like "not inherited", so the
// failure is recorded separately.
DWORD handle_flags(std::FILE* file) {
    DWORD flags = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!GetHandleInformation(handle, &flags)) ADD_FAILURE() << "GetHandleInformation failed";
    return flags;
}

TEST_F(WindowsFiles, CloseOnExecClearsTheInheritFlag) {
    std::FILE* file = std::fopen(path("log.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    const DWORD before = handle_flags(file);
    const bool cleared = platform::set_close_on_exec(file);
    const DWORD after = handle_flags(file);
    std::fclose(file);
    // The C run-time's fopen makes inheritable handles: the call has something to do.
    EXPECT_NE(before & HANDLE_FLAG_INHERIT, 0u);
    EXPECT_TRUE(cleared);
    EXPECT_EQ(after & HANDLE_FLAG_INHERIT, 0u);
}

// Created when missing, emptied when present.
constexpr unsigned replace_flags =
    platform::open_write | platform::open_create | platform::open_truncate;

TEST_F(WindowsFiles, OpenForWriteTruncatesAndIsNotInherited) {
    const std::string name = path("data.bin");
    {
        // Made with plain fopen and 25 bytes long, so the final size of 3 proves truncation:
        // merely writing over the start would leave 25.
        std::FILE* file = std::fopen(name.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("old contents that must go", file);
        std::fclose(file);
    }
    std::FILE* file = platform::open_regular_file(name, replace_flags);
    ASSERT_NE(file, nullptr) << platform::error_text(errno);
    EXPECT_EQ(handle_flags(file) & HANDLE_FLAG_INHERIT, 0u);
    std::fputs("new", file);
    // Needs the stream still open, hence before fclose.
    EXPECT_TRUE(platform::flush_to_storage(file));
    std::fclose(file);
    EXPECT_EQ(fs::file_size(name), 3u);
}

TEST_F(WindowsFiles, OpenForWriteCreatesAMissingFile) {
    const std::string name = path("fresh.txt");
    std::FILE* file = platform::open_regular_file(name, replace_flags);
    ASSERT_NE(file, nullptr) << platform::error_text(errno);
    // Nothing is written, so the file found below was created by the open alone.
    std::fclose(file);
    EXPECT_TRUE(fs::is_regular_file(name));
}

TEST_F(WindowsFiles, OpenForWriteFailsInAMissingDirectory) {
    errno = 0;
    EXPECT_EQ(platform::open_regular_file(path("missing\\x.txt"), replace_flags), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(WindowsFiles, OpenForWriteRefusesADevice) {
    errno = 0;
    // NUL can be opened for writing like a file, so the refusal has to come from a check of what
    // kind of object was opened.
    EXPECT_EQ(platform::open_regular_file("NUL", replace_flags), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(WindowsFiles, OpenForWriteRefusesASymbolicLink) {
    const std::string target = path("target.txt");
    {
        std::FILE* file = std::fopen(target.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // Four bytes that the final size check looks for: the refusal must come before any
        // truncation reaches the target through the link.
        std::fputs("keep", file);
        std::fclose(file);
    }
    const std::string link = path("link.txt");
    // The new link comes first and its target second. Creating one can need a privilege the
    // account lacks, which is a reason to skip, not to fail.
    if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    // Wine makes a host symbolic link, which it shows as a plain file.
    const DWORD attributes = GetFileAttributesA(link.c_str());
    // GetFileAttributesA describes the link, not its target, so a real symbolic link shows the
    // reparse flag here.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "the link is not shown as a reparse point";
    EXPECT_EQ(platform::open_regular_file(link, replace_flags), nullptr);
    EXPECT_EQ(fs::file_size(target), 4u);
}

TEST_F(WindowsFiles, OpenForWriteRefusesASecondNameOfAFile) {
    const std::string target = path("target.txt");
    {
        std::FILE* file = std::fopen(target.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("keep", file);
        std::fclose(file);
    }
    const std::string link = path("hard.txt");
    if (!CreateHardLinkA(link.c_str(), target.c_str(), nullptr))
        GTEST_SKIP() << "no hard links here (error " << GetLastError() << ")";
    errno = 0;
    // With the hard link made, the file has two names, which open_single_link refuses. The
    // unchanged size below shows that open_truncate had not yet acted.
    EXPECT_EQ(platform::open_regular_file(link, replace_flags | platform::open_single_link),
              nullptr);
    EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(fs::file_size(target), 4u);
}

TEST_F(WindowsFiles, OpenForAppendWritesAtTheEndAfterAnOutsideTruncation) {
    const std::string name = path("log.txt");
    std::FILE* file = platform::open_regular_file(
        name, platform::open_write | platform::open_create | platform::open_append);
    ASSERT_NE(file, nullptr) << platform::error_text(errno);
    // Unbuffered, so each fputs reaches the file at once and the first line is there to be cut.
    // This must come before any other use of the stream.
    std::setbuf(file, nullptr);
    std::fputs("first line\n", file);
    // Emptied through a handle of its own that shares the file, as a copying rotator does.
    HANDLE outside = CreateFileA(name.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(outside, INVALID_HANDLE_VALUE);
    // Cuts at the handle's current position, which is 0 right after opening.
    EXPECT_TRUE(SetEndOfFile(outside));
    CloseHandle(outside);
    std::fputs("second\n", file);
    uint64_t size = 0;
    EXPECT_TRUE(platform::file_size(file, size));
    // "second\n" is 7 bytes. A write at the old offset, past the 11 bytes of the first line, would
    // give 18, and a line end turned into CR LF would give 8.
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(platform::truncate_file(file, 3));
    std::fclose(file);
    EXPECT_EQ(fs::file_size(name), 3u);
}

// The run-time's 64-bit functions start at the epoch; the upper end (3000-12-31) is the
// library's own check, since Wine's run-time converts later times too.
// Sets or removes one variable of this process's environment for the life of the object.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        // Copied before _putenv_s runs, because changing the environment can invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        _putenv_s(name, value != nullptr ? value : "");  // an empty value removes it
    }
    // A variable that did not exist before is removed again by the empty value.
    ~EnvScope() { _putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }
    // A copy would restore the variable a second time, possibly in the middle of another scope.
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

TEST(RemovalGuardView, SystemDriveRootIsTheVariableWithABackslash) {
    struct Case {
        const char* name;
        const char* system_drive;
        const char* root;
    };
    const std::vector<Case> cases = {
        {"set", "D:", "D:\\"},
        {"lower-case letter kept as written", "e:", "e:\\"},
        {"unset means C", nullptr, "C:\\"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each case starts from the original value; a null here
        // removes the variable.
        EnvScope drive("SystemDrive", c.system_drive);
        EXPECT_EQ(platform::system_drive_roots(), std::vector<std::string>{c.root}) << c.name;
    }
    EXPECT_EQ(platform::top_level_parent(), "");
}

TEST(RemovalGuardView, PathsAreComparedLowerCased) {
    // Only letter case changes; the second example keeps its forward slashes, so separators are
    // not unified here.
    EXPECT_EQ(platform::guard_path_case("C:\\WINDOWS\\Temp\\X"), "c:\\windows\\temp\\x");
    EXPECT_EQ(platform::guard_path_case("c:/Program Files (x86)"), "c:/program files (x86)");
    EXPECT_TRUE(platform::extra_system_paths().empty());
}

TEST(TimeConversions, RangeOfTheRunTimesSixtyFourBitFunctions) {
    struct Case {
        const char* name;
        int64_t seconds;
        bool converts;
    };
    // 4102444800 is beyond 2^31 - 1 = 2147483647, so a 32-bit time could not hold it. -1 must be
    // reported as a failure, not turned into a date in 1969.
    const std::vector<Case> cases = {
        {"epoch", 0, true},
        {"past 2038", 4102444800LL, true},
        {"last second of year 3000", 32535215999LL, true},
        {"before the epoch", -1, false},
    };
    for (const Case& c : cases) {
        std::tm tm{};
        EXPECT_EQ(platform::utc_time(c.seconds, tm), c.converts) << c.name;
    }
}

TEST(TimeConversions, UtcRoundTripPast2038) {
    std::tm tm{};
    ASSERT_TRUE(platform::utc_time(4102444800LL, tm));  // 2100-01-01 00:00:00
    // tm_year counts from 1900 and tm_mon from 0, so January 2100 is 200 and 0.
    EXPECT_EQ(tm.tm_year, 200);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    // Starts false, so that the check below shows the call set it.
    bool ok = false;
    EXPECT_EQ(platform::make_utc_time(tm, ok), 4102444800LL);
    EXPECT_TRUE(ok);
}

TEST(TimeConversions, LocalRoundTrip) {
    std::tm tm{};
    const int64_t t = 1700000000;
    ASSERT_TRUE(platform::local_time(t, tm));
    // -1 leaves it to the conversion to work out daylight saving, so the result does not lean on
    // the flag local_time filled in.
    tm.tm_isdst = -1;
    bool ok = false;
    EXPECT_EQ(platform::make_local_time(tm, ok), t);
    EXPECT_TRUE(ok);
}

TEST(ErrorText, IsTheRunTimesText) {
    EXPECT_EQ(platform::error_text(ENOENT), std::strerror(ENOENT));
    EXPECT_FALSE(platform::error_text(EACCES).empty());
}

// EXPECT_EXIT runs the statement in a child process and matches the pattern against the child's
// stderr, with the parentheses escaped because it is a regular expression. GoogleTest runs suites
// whose names end in DeathTest ahead of the others.
TEST(LinuxOnlyDeathTest, SysfsReadIsAnAssertionHere) {
    EXPECT_EXIT(utils::read_sysfs_file("block/sda/size"), ::testing::ExitedWithCode(1),
                "Platform is not supported: Can use read_sysfs_file\\(\\) only on Linux");
}

TEST(LinuxOnlyDeathTest, ModelAndSerialIsAnAssertionHere) {
    EXPECT_EXIT(
        utils::get_model_and_serial_for_device("sda"), ::testing::ExitedWithCode(1),
        "Platform is not supported: Can use get_model_and_serial_for_device\\(\\) only on Linux");
}

TEST(TerminateProcess, EndsAtOnceWithTheCodeAndKeepsWhatStderrGot) {
    // No flush stands between the write and the end of the process, so "before" must get out
    // without one. If terminate_process returned, the check would fail.
    EXPECT_EXIT(
        {
            std::fputs("before\n", stderr);
            platform::terminate_process(3);
        },
        ::testing::ExitedWithCode(3), "before");
}

}  // namespace

#else

// Gives builds for other systems one test that reports itself as skipped, instead of a program
// with no tests.
TEST(PlatformWindows, OnlyOnWindows) { GTEST_SKIP() << "Windows platform layer not built here"; }

#endif
