// The Windows crash handler: a child program dies of an unhandled exception or an uncaught
// C++ exception; the test checks its exit code, the crash log's report and the dump with the
// same number.

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace {

struct Crash {
    const char* kind;
    DWORD exit_code;
    const char* headline;  // in the report's first line
    const char* function;  // in a frame of the report
    bool in_first_frame;   // the function is the first frame
    DWORD dump_code;       // the dump's exception code
};

// The headline prints the code as a signed number: 0xC0000005 is 3221225477, less 4294967296 gives
// -1073741819. For the uncaught exception the exit code and the dump's code differ, which is why
// the struct has both. There std::terminate runs above the throwing function on the stack, so
// crash_throw is expected in some frame but not the first.
const Crash crashes[] = {
    {"access_violation", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION (code -1073741819) at address 0x0",
     "crash_access_violation", true, 0xC0000005},
    {"stack_overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", "crash_recurse", true, 0xC00000FD},
    {"illegal_instruction", 0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION",
     "crash_illegal_instruction", true, 0xC000001D},
    {"divide_by_zero", 0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO", "crash_divide_by_zero", true,
     0xC0000094},
    {"worker_thread", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION", "crash_access_violation", true,
     0xC0000005},
    {"uncaught_exception", 3,
     "std::terminate with an uncaught exception of type std::runtime_error: out of widgets",
     "crash_throw", false, 0x40000015},
};

// The child must lie in the same directory as this test program. The cut keeps the last separator:
// C:\b\test.exe gives C:\b\crash_child_windows.exe. Without a separator npos + 1 wraps to 0, and
// the bare file name is left.
std::string child_path() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + "crash_child_windows.exe";
}

// finished stays false if the output file cannot be created, the child does not start or the time
// runs out. exit_code is then 0 and says nothing, so callers check finished first.
struct ChildResult {
    DWORD exit_code = 0;
    bool finished = false;
};

// Runs the child with its output in `out_path`, for at most a minute.
ChildResult run_child(const std::string& kind, const std::string& logs, const std::string& crashes,
                      const std::string& out_path) {
    ChildResult result;
    // TRUE makes the file handle inheritable. CreateProcessA must also be told to inherit handles,
    // or the child could not write to it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return result;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles set below are ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    // The quotes keep a path with blanks together as one argument. The kinds have no blanks and go
    // unquoted.
    std::string command =
        "\"" + child_path() + "\" " + kind + " \"" + logs + "\" \"" + crashes + "\"";
    PROCESS_INFORMATION process{};
    // The command line parameter is a non-const pointer, hence &command[0] and not c_str().
    const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    // Closes only this process's handle; a started child has inherited its own.
    CloseHandle(out);
    if (!started) return result;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        result.finished = true;
        GetExitCodeProcess(process.hProcess, &result.exit_code);
    } else {
        // TerminateProcess returns before the process is gone. The second wait gives it time to
        // end and release its files, which the caller reads and then removes.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10000);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

// Offsets in a dump need not be aligned for T, so the bytes are copied. A read past the end
// records a failure and gives zero, which lets the test go on; a count read that way ends its loop
// at once. The 64-bit offset keeps sums of 32-bit fields from wrapping.
template <typename T>
T at(const std::string& bytes, uint64_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, &bytes[offset], sizeof(T));
    } else {
        ADD_FAILURE() << "read past the end of the dump at " << offset;
    }
    return value;
}

class CrashWindowsTest : public ::testing::TestWithParam<Crash> {
protected:
    // The argument is a relative base, so the unique directory is made under crash-windows-test in
    // the working directory, not in the system's temporary directory. Each test gets its own.
    utils::testing::TempDir dir_{"crash-windows-test"};
};

TEST_P(CrashWindowsTest, ReportAndDumpWithOneNumberThenTheExceptionCode) {
    const Crash& crash = GetParam();
    const std::string logs = dir_ / "logs";
    const std::string crashes = dir_ / "crashes";
    boost::filesystem::create_directories(logs);
    boost::filesystem::create_directories(crashes);
    const auto result = run_child(crash.kind, logs, crashes, dir_ / "out.txt");
    const std::string output = utils::testing::read_file(dir_ / "out.txt");
    // Stops here after a timeout, since the exit code and the files would mean nothing. The
    // child's output goes into the message.
    ASSERT_TRUE(result.finished) << "the child hung: " << output;
    EXPECT_EQ(result.exit_code, crash.exit_code) << output;

    std::string log_name;
    std::string dump_name;
    // Finds the files by their endings, as their number is not known here. The size check asks for
    // at least one character before the ending.
    for (const std::string& name : utils::testing::file_names(crashes)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) log_name = name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) dump_name = name;
    }
    ASSERT_FALSE(log_name.empty()) << output;
    EXPECT_EQ(log_name.compare(0, 6, "_crash"), 0) << log_name;
    // Both files share one stem: _crash04_child.log goes with _crash04_child.dmp.
    EXPECT_EQ(dump_name, log_name.substr(0, log_name.size() - 4) + ".dmp");

    // The crash log: what was logged, then the report with its frames and modules.
    const std::string log = utils::testing::read_file(crashes + "/" + log_name);
    const auto before = log.find("before the crash");
    const auto headline = log.find(std::string("CRITICAL: crash: ") + crash.headline);
    ASSERT_NE(before, std::string::npos) << log;
    ASSERT_NE(headline, std::string::npos) << log;
    EXPECT_LT(before, headline);
    const auto frames = log.find("backtrace:\n#00 0x");
    ASSERT_NE(frames, std::string::npos) << log;
    // Starts at the backtrace, so a mention of the function earlier in the log does not count.
    const auto function = log.find(crash.function, frames);
    EXPECT_NE(function, std::string::npos) << log;
    // The function must come before the line of frame 01, so in frame 00. With a single frame the
    // second find gives npos, the largest value, and the comparison still holds.
    if (crash.in_first_frame) {
        EXPECT_LT(function, log.find("\n#01", frames)) << log;
    }
    EXPECT_NE(log.find("crash_child_windows.exe+0x", frames), std::string::npos) << log;
    EXPECT_NE(log.find("modules:\nmodule 0x"), std::string::npos) << log;
    EXPECT_NE(output.find(crash.headline), std::string::npos) << "the report goes to stderr too";

    // The dump: its header, and the exception stream with the code and the crashing thread.
    const std::string dump = utils::testing::read_file(crashes + "/" + dump_name);
    ASSERT_GT(dump.size(), 32U);
    // The bytes "MDMP" read as a little-endian number. Of the next field only the low 16 bits are
    // the format's version.
    EXPECT_EQ(at<uint32_t>(dump, 0), 0x504d444dU);
    EXPECT_EQ(at<uint32_t>(dump, 4) & 0xffff, 0xa793U);
    // Stream type to size and file offset, read from 12-byte directory entries in the order type,
    // size, offset.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;
    const auto count = at<uint32_t>(dump, 8);
    const auto directory = at<uint32_t>(dump, 12);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = directory + 12ULL * i;
        streams[at<uint32_t>(dump, entry)] = {at<uint32_t>(dump, entry + 4),
                                              at<uint32_t>(dump, entry + 8)};
    }
    // Thread list, module list, exception and system information. The assertion comes before
    // streams[6] below, which would insert an empty entry for a missing type.
    for (uint32_t type : {3U, 4U, 6U, 7U}) {
        ASSERT_EQ(streams.count(type), 1U) << "stream " << type;
    }
    // The stream starts with the thread id; the exception record follows at offset 8, and its
    // first field is the code.
    const uint32_t exception = streams[6].second;
    const auto thread = at<uint32_t>(dump, exception);
    EXPECT_EQ(at<uint32_t>(dump, exception + 8), crash.dump_code);
    // The text around the number makes it match whole: thread 12 is not found in "thread 123".
    EXPECT_NE(log.find(", thread " + std::to_string(thread) + "\n"), std::string::npos)
        << "the report and the dump name one thread";
    bool listed = false;
    const uint32_t threads = streams[3].second;
    for (uint32_t i = 0; i < at<uint32_t>(dump, threads); ++i) {
        // A 4-byte count comes first, then entries of 48 bytes that begin with the thread id. The
        // third entry is at offset 4 + 96 = 100.
        listed = listed || at<uint32_t>(dump, threads + 4 + 48ULL * i) == thread;
    }
    EXPECT_TRUE(listed) << "the crashing thread is in the thread list";
    bool child = false;
    const uint32_t modules = streams[4].second;
    for (uint32_t i = 0; i < at<uint32_t>(dump, modules); ++i) {
        // Module entries have 108 bytes and hold the offset of their name at byte 20. For the
        // second module that field is at 4 + 108 + 20 = 132.
        const auto name_rva = at<uint32_t>(dump, modules + 4 + 108ULL * i + 20);
        std::string name;
        // A name is a 32-bit length in bytes followed by UTF-16 units, so half the length is the
        // number of units. The cast is enough for the ASCII name searched for.
        for (uint32_t c = 0; c < at<uint32_t>(dump, name_rva) / 2; ++c) {
            name += static_cast<char>(at<uint16_t>(dump, name_rva + 4 + 2ULL * c));
        }
        child = child || name.find("crash_child_windows.exe") != std::string::npos;
    }
    EXPECT_TRUE(child) << "the program is in the module list";
}

// A report that faults or hangs: the process still ends, with the first exception's code,
// and the crash log holds the report written before.
struct BrokenReport {
    const char* kind;
    const char* name;
};

class CrashWindowsBrokenReportTest : public ::testing::TestWithParam<BrokenReport> {
protected:
    utils::testing::TempDir dir_{"crash-windows-test"};
};

// The handler itself must end a stuck report within the minute run_child waits; after that the
// child is killed and finished stays false.
TEST_P(CrashWindowsBrokenReportTest, ProcessEndsWithTheFirstExceptionCode) {
    const std::string logs = dir_ / "logs";
    const std::string crashes = dir_ / "crashes";
    boost::filesystem::create_directories(logs);
    boost::filesystem::create_directories(crashes);
    const auto result = run_child(GetParam().kind, logs, crashes, dir_ / "out.txt");
    const std::string output = utils::testing::read_file(dir_ / "out.txt");
    ASSERT_TRUE(result.finished) << "the child hung: " << output;
    EXPECT_EQ(result.exit_code, 0xC0000005) << output;
    // Stays empty if no log is found, and the search below then fails.
    std::string log;
    for (const std::string& name : utils::testing::file_names(crashes)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            log = utils::testing::read_file(crashes + "/" + name);
        }
    }
    EXPECT_NE(log.find("CRITICAL: crash: EXCEPTION_ACCESS_VIOLATION"), std::string::npos) << log;
}

// The directory holds numbers 03 and 01, so the crash gets 04. The 03 belongs to a dump without a
// log, and the 01 to a log with another name: both kinds of file count.
TEST(CrashWindowsNumberTest, CrashTakesTheNumberAfterTheHighestInTheDirectory) {
    utils::testing::TempDir dir("crash-windows-test");
    const std::string logs = dir / "logs";
    const std::string crashes = dir / "crashes";
    boost::filesystem::create_directories(logs);
    boost::filesystem::create_directories(crashes);
    utils::testing::write_text(crashes + "/_crash03_child.dmp", "x");
    utils::testing::write_text(crashes + "/_crash01_other.log", "x");
    const auto result = run_child("access_violation", logs, crashes, dir / "out.txt");
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(utils::testing::exists(crashes + "/_crash04_child.log"));
    EXPECT_TRUE(utils::testing::exists(crashes + "/_crash04_child.dmp"));
}

// The last argument builds the test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reports, CrashWindowsBrokenReportTest,
                         ::testing::Values(BrokenReport{"fault_in_handler", "fault"},
                                           BrokenReport{"stuck_in_handler", "stuck"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Crashes, CrashWindowsTest, ::testing::ValuesIn(crashes),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace

#else

// Reports a skipped test on other systems, so the gap shows in the results.
TEST(CrashWindowsTest, NeedsWindows) { GTEST_SKIP() << "the Windows crash handler"; }

#endif
