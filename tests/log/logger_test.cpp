/*
 * Drives Logger directly and through the global front end, and checks the exact bytes that end up
 * in the log, the rotated files and the crash logs. Tests of the file, the listeners, the
 * in-memory backlog and the crash save build their own Logger. The FrontEnd tests install one with
 * set_global_logger, log through the utils functions from threads or forked children, and take it
 * out again. The global pointer does not own the logger, so it must be cleared before anything
 * logs after the logger has gone. Privileges, signals and process exit are tested in children,
 * which report by exit status, pipe or files.
 */
#include "utils/logger.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mount.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/condition_variable.hpp>
#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/child_run.hpp"
#include "support/fifo_rescue.hpp"
#include "support/gated_children.hpp"
#endif
#include "support/line_regex.hpp"
#include "support/log_test_support.hpp"
#include "utils/assert.hpp"
#include "utils/crash_files.hpp"
#include "utils/file_moves.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"
#include "utils/time/clock_watch_internal.hpp"

namespace fs = boost::filesystem;
using utils::Logger;
using namespace utils::testing;

namespace {

// The defaults give a limit of 1 MiB, which small tests never reach, a keep count of 0 and an
// empty tag. With keep count 0 a full file is rotated to server.older.log instead of the archive
// directory.
class LoggerFile : public LogDirs {
protected:
    std::unique_ptr<Logger> make(uint64_t max_size = 1 << 20, int keep_count = 0,
                                 const std::string& tag = "") {
        return make_logger(max_size, keep_count, tag);
    }
};

TEST_F(LoggerFile, ConstructionOpensNothingAndFirstWriteStartsAfresh) {
    write_text(log(), "an earlier run\n");
    auto logger = make(1 << 20, 0, "tag line");
    // Building the logger leaves the old text alone; the first write is what replaces it.
    EXPECT_EQ(read_file(log()), "an earlier run\n");
    logger->set_header("header\n");
    logger->write("text\n");
    // A file starts with the tag, a newline and the header. The second write below shows that this
    // start is written once per file and not once per message.
    EXPECT_EQ(read_file(log()), "tag line\nheader\ntext\n");
    logger->write("more\n");
    EXPECT_EQ(read_file(log()), "tag line\nheader\ntext\nmore\n");
}

TEST_F(LoggerFile, EmptyTagAndHeaderGiveOneEmptyLine) {
    auto logger = make();
    logger->write("x\n");
    // The newline belongs to the tag line and is written even for an empty tag. Many expected
    // texts below begin with "\n" for this reason.
    EXPECT_EQ(read_file(log()), "\nx\n");
}

TEST_F(LoggerFile, ExactlyMaxSizeStaysOneByteMoreRotates) {
    auto logger = make(100);
    logger->write(std::string(99, 'a').c_str());  // 1 byte of file header + 99 = 100
    EXPECT_FALSE(exists(dir_ / "server.older.log"));
    // The size is compared after the write, so the byte that makes 101 still goes into the old
    // file. The name server.log then stays free until the next message.
    logger->write("b");
    EXPECT_EQ(read_file(dir_ / "server.older.log"), "\n" + std::string(99, 'a') + "b");
    EXPECT_FALSE(exists(log()));
    logger->write("next\n");
    EXPECT_EQ(read_file(log()), "\nnext\n");
}

TEST_F(LoggerFile, SetTagTakesEffectWithTheNextFile) {
    auto logger = make(10, 0, "first");
    logger->write("1\n");
    logger->set_tag("second");
    // "first\n" with two lines of 2 bytes makes 10, exactly the limit, so the file stays and the
    // new tag does not show yet.
    logger->write("2\n");
    logger->write("3\n");  // 12 bytes: rotated
    EXPECT_EQ(read_file(dir_ / "server.older.log"), "first\n1\n2\n3\n");
    logger->write("4\n");
    EXPECT_EQ(read_file(log()), "second\n4\n");
}

TEST_F(LoggerFile, FormWithoutBacklogRefusesEmptyName) {
    // The fourth argument picks the constructor: a size as here, or a name for the in-memory form
    // that the Backlog tests use. With a size, an empty file name is refused.
    EXPECT_THROW(Logger(dir_.path(), crash_.path(), "", uint64_t{100}, 0, ""),
                 std::invalid_argument);
}

#ifndef _WIN32  // descriptor flags read through /proc
TEST_F(LoggerFile, LogFileIsNotInheritedByChildProcesses) {
    auto logger = make();
    logger->write("x\n");
    int found = 0;
    // Entries in this directory are links named by descriptor number, which point at the open
    // files. Matching the target finds the logger's descriptor without any access to its
    // internals.
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
        boost::system::error_code ec;
        const fs::path target = fs::read_symlink(it->path(), ec);
        // The links hold resolved paths, so the log's path is made canonical before the
        // comparison. An entry that cannot be read as a link is passed over.
        if (ec || target != fs::canonical(log())) continue;
        const int fd = std::stoi(it->path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ++found;
    }
    // One match proves that the flag check above really ran, and that the logger holds the file
    // open once.
    EXPECT_EQ(found, 1);
}

#endif

TEST_F(LoggerFile, MissingDirectoryReportsEachAttemptAndResumesWhenItAppears) {
    Logger logger(dir_ / "later", crash_.path(), "server.log", uint64_t{1 << 20}, 0, "");
    ::testing::internal::CaptureStderr();
    logger.write("lost 1\n");
    logger.write("lost 2\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "cannot open '" + (dir_ / "later/server.log") + "'\n";
    // A failed open is not remembered: the second write tries again and reports again.
    EXPECT_EQ(err, line + line);
    EXPECT_TRUE(lock_is_free());
    fs::create_directory(dir_ / "later");
    logger.write("kept\n");
    // The text of failed writes is not kept for later, so the file begins with the first message
    // after the directory appeared.
    EXPECT_EQ(read_file(dir_ / "later/server.log"), "\nkept\n");
}

#ifndef _WIN32  // a forked child, directory modes, planted links and FIFOs, a tmpfs
// The logger runs in a child process that, when the tests run as the super-user, gives up
// its privileges, so that the directory's mode binds it.
TEST_F(LoggerFile, ReadOnlyDirectoryReportsAndResumes) {
    const std::string ro = dir_ / "ro";
    const std::string err = dir_ / "stderr.txt";
    fs::create_directory(ro);
    // The child may run as another user, so the file for its stderr is made beforehand and opened
    // to everyone. The modes below let that user pass through dir_, while ro admits no new file.
    write_text(err, "");
    fs::permissions(err, fs::perms(0666));
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(crash_.path(), fs::perms(0777));
    fs::permissions(ro, fs::perms(0555));
    // One pipe tells the parent that the first write has failed, the other tells the child that
    // the directory can be written again. This fixes the order without any sleeping.
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after giving up the super-user's id the process could no
        // longer change its group. Exit codes 3 to 6 tell the failing steps apart.
        if (geteuid() == 0 &&
            (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            _exit(3);
        }
        if (std::freopen(err.c_str(), "a", stderr) == nullptr) _exit(4);
        Logger logger(ro, crash_.path(), "server.log", uint64_t{1 << 20}, 0, "");
        logger.write("lost\n");
        // The report must be in the file before the byte on the pipe invites the parent to read
        // it.
        std::fflush(stderr);
        char c = 0;
        if (::write(to_parent[1], "1", 1) != 1 || ::read(to_child[0], &c, 1) != 1) _exit(5);
        logger.write("kept\n");
        std::fflush(stderr);
        // _exit ends the child without running destructors, so the parent's fixture and its
        // directories are left to the parent.
        _exit(lock_is_free() ? 0 : 6);
    }
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(read_file(err), "cannot open '" + ro + "/server.log'\n");
    // The mode is changed between the two messages, so the same Logger object meets both states.
    fs::permissions(ro, fs::perms(0777));
    ASSERT_EQ(::write(to_child[1], "1", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(ro + "/server.log"), "\nkept\n");
    // Still a single report: the second write opened the file without complaint.
    EXPECT_EQ(read_file(err), "cannot open '" + ro + "/server.log'\n");
}

// A captureless function plants the obstacle, so the value is easily copied as a test parameter.
struct PlantCase {
    const char* name;
    // Plants something at `log`; `victim` is a file (or, for a dangling link, a name) elsewhere.
    void (*plant)(const std::string& log, const std::string& victim);
};

// gtest finds this overload by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedAtLogName : public LoggerFile, public ::testing::WithParamInterface<PlantCase> {};

// In a directory someone else can write: what stands at the log file's name is not written
// through, and a FIFO does not block the write (with the global log lock held).
TEST_P(PlantedAtLogName, IsRefusedNeverWrittenThroughOrWaitedOn) {
    const std::string victim = dir_ / "victim.txt";
    // The dangling link needs a target that does not exist, so the victim is left out in that
    // case. The name must match the one in the list of parameters below.
    const bool dangling = std::string(GetParam().name) == "DanglingSymbolicLink";
    if (!dangling) write_text(victim, "victim content\n");
    GetParam().plant(log(), victim);
    auto logger = make();
    ::testing::internal::CaptureStderr();
    // The call tells whether the write came back, so a write stuck on the FIFO turns into a failed
    // assertion.
    const bool returned = returns_without_blocking(log(), [&] { logger->write("attack\n"); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(returned) << "the write blocked on what stands at the log file's name";
    EXPECT_EQ(err, "cannot open '" + log() + "'\n");
    if (dangling) {
        // An open that follows the link and creates files would bring the victim into being, so
        // its absence shows that the link was not followed.
        EXPECT_FALSE(exists(victim));
    } else {
        EXPECT_EQ(read_file(victim), "victim content\n");
    }
    EXPECT_TRUE(lock_is_free());
    // Once the name is free again, logging goes on in a file of its own.
    fs::remove(log());
    // The refusal does not stick to the logger: the same object tries the name again on its next
    // write.
    logger->write("kept\n");
    EXPECT_EQ(read_file(log()), "\nkept\n");
}

INSTANTIATE_TEST_SUITE_P(
    Logger, PlantedAtLogName,
    ::testing::Values(PlantCase{"SymbolicLink",
                                [](const std::string& log, const std::string& victim) {
                                    fs::create_symlink(victim, log);
                                }},
                      PlantCase{"DanglingSymbolicLink",
                                [](const std::string& log, const std::string& victim) {
                                    fs::create_symlink(victim, log);
                                }},
                      PlantCase{"Fifo",
                                [](const std::string& log, const std::string&) {
                                    // An ASSERT macro returns from the function it stands in,
                                    // which works here because the lambda returns void.
                                    ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// A free function, because the captureless lambdas of the cases below cannot call the fixture's
// make.
std::unique_ptr<Logger> server_logger(const std::string& logs, const std::string& crash) {
    return std::make_unique<Logger>(logs, crash, "server.log", 1 << 20, 0, "");
}

// A log file that has other names too (a snapshot of the folder by hard links, a link planted
// at the name) is never written through and never stops the logging: the other names keep what
// they hold, and the log goes on in a fresh file under its own name.
TEST_F(LoggerFile, LogSharedWithOtherNamesIsLeftToThemAndStartedAfresh) {
    struct Case {
        const char* name;
        // Gives the log in `logs` the second name `other` and returns the logger to write with.
        std::unique_ptr<Logger> (*prepare)(const std::string& logs, const std::string& crash,
                                           const std::string& other);
        std::string other_keeps;  // what the other name holds at the end
        std::string log_dir;      // where the log goes on, below `logs`
    };
    const std::vector<Case> cases = {
        {"restart after a snapshot",
         [](const std::string& logs, const std::string& crash, const std::string& other) {
             write_text(logs + "/server.log", "the previous run\n");
             // Both names now lead to one file. Emptying server.log in place would empty the
             // snapshot too, so the logger has to start a new file instead.
             fs::create_hard_link(logs + "/server.log", other);
             return server_logger(logs, crash);
         },
         "the previous run\n", ""},
        {"reconfigure after a snapshot",
         [](const std::string& logs, const std::string& crash, const std::string& other) {
             auto logger = server_logger(logs, crash);
             logger->write("before\n");
             // The logger has the file open when the second name appears. After reconfigure the
             // log goes on in another directory, and the snapshot keeps what had been written
             // until then.
             fs::create_hard_link(logs + "/server.log", other);
             fs::create_directory(logs + "/moved");
             logger->reconfigure(logs + "/moved", 1 << 20, 0);
             return logger;
         },
         "\nbefore\n", "/moved"},
        {"a link to another file planted at the name",
         [](const std::string& logs, const std::string& crash, const std::string& other) {
             write_text(other, "victim content\n");
             // Here the foreign file comes first and the log's name is the added one, so a write
             // through server.log would change the victim.
             fs::create_hard_link(other, logs + "/server.log");
             return server_logger(logs, crash);
         },
         "victim content\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir logs;
        const std::string other = logs / "snapshot.log";
        auto logger = c.prepare(logs.path(), crash_.path(), other);
        ::testing::internal::CaptureStderr();
        // A line has at most 9 bytes, so 1000 lines stay under 10 KB, far below the limit of 1
        // MiB, and none is moved away by a rotation.
        for (int i = 0; i < 1000; ++i) logger->write(("line " + std::to_string(i) + "\n").c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "");
        const std::string log = logs.path() + c.log_dir + "/server.log";
        const std::string text = read_file(log);
        EXPECT_EQ(count_of(text, "line "), 1000);
        EXPECT_EQ(text.substr(0, 8), "\nline 0\n");
        EXPECT_EQ(read_file(other), c.other_keeps);
        // A count of one shows that the log now is a file of its own and no longer shares storage
        // with the other name.
        EXPECT_EQ(fs::hard_link_count(log), 1u);
        EXPECT_TRUE(lock_is_free());
    }
}

#ifdef __linux__
// A tmpfs of `size` bytes mounted on `dir` for the life of the object, where this process may
// mount one (the super-user).
class SmallDisk {
public:
    // Where mounting is not allowed the object still comes into being. It keeps the reason, read
    // from errno straight after the failed call, so that the test can skip with it.
    SmallDisk(std::string dir, const std::string& size) : dir_(std::move(dir)) {
        fs::create_directory(dir_);
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ =
            ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the directory tree even while a file on it is open.
        // The temporary directory around it can be removed only after that.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(LoggerFile, ShortWriteOnAFullDiskIsUndoneSoOnlyWholeLinesRemain) {
    SmallDisk disk(dir_ / "disk", "64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
    const std::string filler = disk.path() + "/filler";
    // The filler takes half of the 64 KiB, so 1000 lines of 97 bytes cannot fit, and deleting it
    // later frees room at once.
    write_text(filler, std::string(32768, 'f'));
    const std::string log_path = disk.path() + "/server.log";
    {
        // A limit of 1 GiB rules out rotation, so what happens to the file comes from the full
        // disk alone.
        Logger logger(disk.path(), crash_.path(), "server.log", uint64_t{1} << 30, 0, "");
        // 97 bytes: the end of the disk falls inside a line.
        const std::string line = std::string(96, 'x') + "\n";
        const int count = 1000;
        for (int i = 0; i < count; ++i) logger.write(line.c_str());
        const uint64_t full = fs::file_size(log_path);
        ASSERT_LT(full, 1 + count * line.size()) << "the disk never filled";
        // Less the one byte of the empty tag line, the size must be a multiple of 97. If 32768
        // bytes were left for the log, 337 lines would end at 32690, and the next would be cut
        // after 78 bytes unless the short write is undone.
        EXPECT_EQ((full - 1) % line.size(), 0u) << "the file ends in a cut line";
        fs::remove(filler);
        // With the filler gone there is room again, and this line must directly follow the last
        // whole one.
        logger.write("after\n");
        std::string expected = "\n";
        for (uint64_t i = 0; i < (full - 1) / line.size(); ++i) expected += line;
        EXPECT_TRUE(read_file(log_path) == expected + "after\n")
            << "the line after the full disk does not start on its own line";
    }
}
#endif

#endif

// Empties the file in place as a copying rotator does, through a handle of its own that
// shares the file with the logger.
void empty_from_outside(const std::string& path) {
#ifdef _WIN32
    // The logger has the file open at this moment. All three share flags are given so that the two
    // handles can exist side by side.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The file is cut at the handle's position, which is 0 after opening.
    EXPECT_TRUE(SetEndOfFile(handle));
    CloseHandle(handle);
#else
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
#endif
}

// A copying rotator copies the log, then empties it in place.
TEST_F(LoggerFile, TruncationFromOutsideGoesOnAtTheNewEnd) {
    // The first message makes 152 bytes with the empty tag line. Adding the 81 of the second to a
    // remembered size would give 233, over the limit of 200, although the emptied file holds only
    // 81.
    auto logger = make(200);
    logger->write((std::string(150, 'a') + "\n").c_str());
    empty_from_outside(log());
    const std::string line = std::string(80, 'b') + "\n";
    logger->write(line.c_str());
    const std::string content = read_file(log());
    // A write at the old position 152 would leave a gap in front of it, which reads back as zero
    // bytes.
    EXPECT_EQ(content.find('\0'), std::string::npos) << "the file holds zero bytes";
    // The file is still the same open one, so no new tag line is written after it was emptied.
    EXPECT_EQ(content, line);
    EXPECT_FALSE(exists(dir_ / "server.older.log")) << "rotated a file far below its limit";
}

TEST(LoggerListeners, RegistrationOrderWeakReferencesAndNoLockHeld) {
    TempDir dir;
    Logger logger(dir.path(), dir.path(), "l.log", uint64_t{1 << 20}, 0, "");
    std::vector<std::string> calls;
    // Writes back into the logger that is calling it, so a logger that kept its lock during the
    // call would hang here.
    struct Named : utils::LogListener {
        Named(std::string n, std::vector<std::string>& c, Logger& l)
            : name(n), calls(c), logger(l) {}
        void on_message(const std::string& text) override {
            calls.push_back(name + ":" + text);
            // No logger lock is held here: writing to the same logger must not deadlock.
            logger.write(text.c_str());
        }
        std::string name;
        std::vector<std::string>& calls;
        Logger& logger;
    };
    auto first = std::make_shared<Named>("first", calls, logger);
    auto second = std::make_shared<Named>("second", calls, logger);
    auto third = std::make_shared<Named>("third", calls, logger);
    logger.add_listener(first);
    logger.add_listener(second);
    logger.add_listener(third);

    // An empty text reaches no listener.
    logger.notify_listeners(utils::log_level_warning, "");
    EXPECT_TRUE(calls.empty());

    // The test held the only owning reference, so the second listener is gone without having been
    // removed. The others keep their order of registration.
    second.reset();
    logger.notify_listeners(utils::log_level_info, "m");
    EXPECT_EQ(calls, (std::vector<std::string>{"first:m", "third:m"}));
    // The two remaining listeners wrote "m" once each from within their calls, after the empty tag
    // line.
    EXPECT_EQ(read_file(dir / "l.log"), "\nmm");
}

TEST(LoggerListeners, ListenerReleasedByItsOwnerIsNotKeptAlive) {
    TempDir dir;
    Logger logger(dir.path(), dir.path(), "l.log", uint64_t{1 << 20}, 0, "");
    auto listener = std::make_shared<RecordingListener>();
    std::weak_ptr<RecordingListener> watch = listener;
    logger.add_listener(listener);
    listener.reset();
    // The logger keeps a weak reference, so the owner's reset destroys the listener while its
    // entry is still registered. The notification below must cope with such an entry.
    EXPECT_TRUE(watch.expired());
    logger.notify_listeners(utils::log_level_critical, "x");
}

TEST(LoggerListeners, HasListenersWhileAnyIsRegistered) {
    TempDir dir;
    Logger logger(dir.path(), dir.path(), "l.log", uint64_t{1 << 20}, 0, "");
    EXPECT_FALSE(logger.has_listeners());
    auto listener = std::make_shared<RecordingListener>();
    logger.add_listener(listener);
    EXPECT_TRUE(logger.has_listeners());
    listener.reset();
    logger.notify_listeners(utils::log_level_info, "x");  // drops the entry of the released one
    EXPECT_FALSE(logger.has_listeners());
}

// Keeps the level, time, thread and text of every entry.
class EntryListener : public utils::LogListener {
public:
    struct Heard {
        int level;
        uint64_t time;
        long thread;
        std::string text;
    };
    // Called on whichever thread notifies, so the mutex guards the list against the test's own
    // reading. The fields are copied because the entry belongs to the caller.
    void on_entry(const utils::LogEntry& entry) override {
        std::lock_guard<std::mutex> hold(mutex_);
        heard_.push_back({entry.level, entry.time, entry.thread_id, entry.text});
    }
    // Returns a copy, so the caller can go through it without holding the mutex.
    std::vector<Heard> heard() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return heard_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
};

TEST(LoggerListeners, EntryReachesOnEntryAndTheTextOnMessageListeners) {
    TempDir dir;
    Logger logger(dir.path(), dir.path(), "l.log", uint64_t{1 << 20}, 0, "");
    auto entries = std::make_shared<EntryListener>();
    auto texts = std::make_shared<RecordingListener>();
    logger.add_listener(entries);
    logger.add_listener(texts);
    const std::string text = "disk full\n";
    // notify_entry passes on the time and thread it is given. notify_listeners, used below, fills
    // in the current time and the calling thread by itself.
    logger.notify_entry(utils::LogEntry{utils::log_level_error, 1234, 77, text});
    const uint64_t before = utils::time_now();
    long other = 0;
    // The second message comes from a thread of its own, to show that the id is the notifier's.
    // The join makes it safe to read `other` afterwards.
    std::thread([&] {
        other = utils::platform::current_thread_id();
        logger.notify_listeners(utils::log_level_debug, "now\n");
    }).join();
    const uint64_t after = utils::time_now();
    const auto heard = entries->heard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].level, utils::log_level_error);
    EXPECT_EQ(heard[0].time, 1234u);
    EXPECT_EQ(heard[0].thread, 77);
    EXPECT_EQ(heard[0].text, text);
    EXPECT_EQ(heard[1].level, utils::log_level_debug);
    // The exact time cannot be known, so it is held between two readings taken around the call.
    EXPECT_GE(heard[1].time, before);
    EXPECT_LE(heard[1].time, after);
    EXPECT_EQ(heard[1].thread, other);
    // A listener that overrides on_message gets the bare text of both kinds of notification.
    EXPECT_EQ(texts->messages(), (std::vector<std::string>{text, "now\n"}));
}

TEST(LoggerListeners, RemovedListenerHearsNothingMore) {
    TempDir dir;
    Logger logger(dir.path(), dir.path(), "l.log", uint64_t{1 << 20}, 0, "");
    auto kept = std::make_shared<RecordingListener>();
    auto removed = std::make_shared<RecordingListener>();
    auto never_added = std::make_shared<RecordingListener>();
    logger.add_listener(removed);
    logger.add_listener(kept);
    logger.add_listener(removed);  // twice: removal takes both
    logger.notify_listeners(utils::log_level_info, "1");
    logger.remove_listener(removed);
    // Removing a listener that was never added, or a null pointer, changes nothing.
    logger.remove_listener(never_added);
    logger.remove_listener(nullptr);
    logger.notify_listeners(utils::log_level_info, "2");
    // Registered twice, it heard "1" twice, and after one removal it heard "2" not at all.
    EXPECT_EQ(removed->messages(), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(kept->messages(), (std::vector<std::string>{"1", "2"}));
    logger.remove_listener(kept);
    EXPECT_FALSE(logger.has_listeners());
}

TEST(LoggerListeners, ListenerMayRemoveItselfDuringItsCall) {
    TempDir dir;
    Logger logger(dir.path(), dir.path(), "l.log", uint64_t{1 << 20}, 0, "");
    struct Once : utils::LogListener {
        explicit Once(Logger& l) : logger(l) {}
        void on_message(const std::string& text) override {
            heard.push_back(text);
            // The removal happens while the logger is going through its listeners. It must neither
            // deadlock nor make the logger skip the listener behind this one.
            logger.remove_listener(self.lock());
        }
        Logger& logger;
        // A weak pointer to itself, since an owning one would form a cycle and the object would
        // never be freed. lock() yields the shared pointer that remove_listener needs.
        std::weak_ptr<Once> self;
        std::vector<std::string> heard;
    };
    auto once = std::make_shared<Once>(logger);
    once->self = once;
    auto after = std::make_shared<RecordingListener>();
    logger.add_listener(once);
    logger.add_listener(after);
    logger.notify_listeners(utils::log_level_info, "1");
    logger.notify_listeners(utils::log_level_info, "2");
    EXPECT_EQ(once->heard, (std::vector<std::string>{"1"}));
    EXPECT_EQ(after->messages(), (std::vector<std::string>{"1", "2"}));
}

// Counts its calls; each call takes a little while, so that removals meet calls under way.
class SlowCounter : public utils::LogListener {
public:
    void on_message(const std::string&) override {
        calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    // Counted on the logging thread and read on the test's thread, hence atomic.
    std::atomic<int> calls{0};
};

TEST(LoggerListeners, RemovalWhileAnotherThreadLogs) {
    TempDir dir;
    Logger logger(dir.path(), dir.path(), "l.log", uint64_t{1 << 20}, 0, "");
    auto witness = std::make_shared<RecordingListener>();
    logger.add_listener(witness);
    std::atomic<bool> stop{false};
    // Raised after a notification has returned, so it counts completed ones and not those still
    // under way.
    std::atomic<long> notified{0};
    // Until `n` notifications have completed; false after five seconds.
    auto reached = [&](long n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (notified.load() < n) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
        return true;
    };
    std::thread logging([&] {
        while (!stop.load()) {
            logger.notify_listeners(utils::log_level_info, "x");
            notified.fetch_add(1);
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto counter = std::make_shared<SlowCounter>();
        std::weak_ptr<SlowCounter> watch = counter;
        logger.add_listener(counter);
        const long added = notified.load();
        // Lets the logging thread pass at least two notifications, so that the removal meets a
        // listener already in use.
        ASSERT_TRUE(reached(added + 2));
        logger.remove_listener(counter);
        // Two more notifications complete: the one under way during the removal, if any, and
        // one that began after it, which must not reach the listener.
        const int after_removal = counter->calls.load();
        const long removed_at = notified.load();
        ASSERT_TRUE(reached(removed_at + 3));
        // One late call is allowed, from a notification that had picked its listeners before the
        // removal.
        EXPECT_LE(counter->calls.load(), after_removal + 1) << "round " << round;
        const int settled = counter->calls.load();
        const long later = notified.load();
        ASSERT_TRUE(reached(later + 3));
        // After three further notifications the count must stand still, so the late call was the
        // last one.
        EXPECT_EQ(counter->calls.load(), settled) << "round " << round;
        // The owner lets go at once; a call under way keeps its own reference.
        counter.reset();
        // Even rounds wait until the listener is really destroyed, which shows that the logger
        // keeps no reference. Odd rounds go straight on to the next listener, with a call perhaps
        // still running.
        if (round % 2 == 0) {
            EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
        }
    }
    stop = true;
    logging.join();
    // The witness was there before the thread started and was never removed, so it must have heard
    // exactly as many messages as were sent, whatever was added and removed beside it.
    EXPECT_EQ(static_cast<long>(witness->messages().size()), notified.load());
}

// Throws from every call, after counting it.
class ThrowingListener : public utils::LogListener {
public:
    void on_entry(const utils::LogEntry&) override {
        calls.fetch_add(1);
        throw std::runtime_error("listener broke");
    }
    std::atomic<int> calls{0};
};

// For loggers without a log file, which hold their latest text in memory and write it out when a
// crash log is saved.
class Backlog : public ::testing::Test {
protected:
    void TearDown() override { utils::set_global_logger(nullptr); }
    TempDir dir_;
    TempDir crash_;
};

TEST_F(Backlog, LoggerWithoutFileTouchesTheDiskOnlyForTheCrashLog) {
    Logger logger(dir_.path(), crash_.path(), "", "relay", 0, "");
    logger.write("one\n");
    logger.write("two\n");
    // With no file there is nothing to rotate: no file appears, and the text in memory is still
    // there for the save below.
    logger.rotate();
    EXPECT_TRUE(file_names(dir_.path()).empty());
    EXPECT_TRUE(file_names(crash_.path()).empty());
    logger.save_crash_log();
    EXPECT_EQ(read_file(crash_ / "_crash00_relay.log"), "one\ntwo\n");
    logger.write("three\n");
    logger.save_crash_log();
    // Saving does not empty the memory, so the second crash log repeats the first one's lines
    // under the next number. It has no tag line in front, unlike a log file.
    EXPECT_EQ(read_file(crash_ / "_crash01_relay.log"), "one\ntwo\nthree\n");
}

TEST_F(Backlog, KeepsTheLast131072Bytes) {
    Logger logger(dir_.path(), crash_.path(), "", "relay", 0, "");
    const std::string line = std::string(999, 'x') + "\n";
    // This writes 200000 bytes, and "last\n" makes 200005. The 131072 kept are that last line, 131
    // whole lines and the final 67 bytes of one more, so the cut goes by bytes and not by lines.
    for (int i = 0; i < 200; ++i) logger.write(line.c_str());
    logger.write("last\n");
    logger.save_crash_log();
    const std::string saved = read_file(crash_ / "_crash00_relay.log");
    EXPECT_EQ(saved.size(), 131072u);
    EXPECT_EQ(saved.substr(saved.size() - 5), "last\n");
}

class CrashSave : public LoggerFile {};

TEST_F(CrashSave, MovesTheLogAndTheNextMessageStartsANewFile) {
    auto logger = make();
    logger->write("before\n");
    logger->write("CRITICAL: bad\n");
    logger->save_crash_log();
    EXPECT_EQ(read_file(crash_ / "_crash00_server.log"), "\nbefore\nCRITICAL: bad\n");
    // The log file itself becomes the crash log, so its name is free until the next message starts
    // a new file with its own tag line.
    EXPECT_FALSE(exists(log()));
    logger->write("after\n");
    EXPECT_EQ(read_file(log()), "\nafter\n");
    logger->save_crash_log();
    EXPECT_EQ(read_file(crash_ / "_crash01_server.log"), "\nafter\n");
}

// Saves of logs whose stems lie outside the crash-file patterns' alphabet are numbered and
// cleaned up like those of server.log: the directory stays bounded, and the newest crash log
// holds the last line.
TEST_F(CrashSave, LogsOfEveryNameKeepTheCrashDirectoryBounded) {
    for (const std::string name : {"my_app.log", "MyApp.log", "my.app.log"}) {
        SCOPED_TRACE(name);
        TempDir logs;
        TempDir crashes;
        Logger logger(logs.path(), crashes.path(), name, uint64_t{1 << 20}, 0, "");
        for (int save = 0; save < 300; ++save) {
            logger.write(("line " + std::to_string(save) + "\n").c_str());
            logger.save_crash_log();
        }
        // Of the 300 saves, the ten newest remain.
        EXPECT_EQ(file_names(crashes.path()).size(), 10u);
        // Numbers count up from 0 and are not used again after a cleanup, so the last of the 300
        // saves bears number 299.
        EXPECT_EQ(read_file(utils::crash_filename(crashes.path(), name, 299) + ".log"),
                  "\nline 299\n");
    }
}

TEST_F(CrashSave, FailedMoveIsWarnedAfterTheLockAndTheLogIsContinued) {
    // The crash directory does not exist, so the log cannot be moved there.
    Logger logger(dir_.path(), crash_ / "missing", "server.log", uint64_t{1 << 20}, 0, "");
    logger.write("kept\n");
    ::testing::internal::CaptureStderr();
    logger.save_crash_log();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("filed to rename file from " + log() + " to "), std::string::npos) << err;
    EXPECT_TRUE(lock_is_free());
    logger.write("appended\n");
    // The file is opened again after the failed move and continued, not started afresh. The empty
    // line in the middle is the tag line that this new opening writes.
    EXPECT_EQ(read_file(log()), "\nkept\n\nappended\n");
}

// Every crash text of `dir`, one entry per crash log.
std::vector<std::string> crash_texts(const std::string& dir) {
    std::vector<std::string> texts;
    // The second part of an entry is the crash log's path.
    for (const auto& entry : utils::ls_crash_files(dir)) texts.push_back(read_file(entry.second));
    return texts;
}

// A crash number planted one below the largest 32-bit number: each save still makes a crash log
// of its own, on the log's device and across devices.
TEST_F(CrashSave, PlantedHighNumberNeverMakesASaveReplaceAnother) {
    for (const bool across : {false, true}) {
        std::unique_ptr<TempDir> other;
        std::string crash_dir = crash_.path();
        if (across) {
            // The second pass needs a real device boundary; without one it is skipped and the
            // first pass still counts.
            if (!exists("/dev/shm") || same_device("/dev/shm", dir_.path())) continue;
            // Declared outside the if block, so the directory lasts until the end of the pass and
            // outlives the logger that uses it.
            other = std::make_unique<TempDir>("utils-test", "/dev/shm");
            crash_dir = other->path();
        }
        // One step up is 2147483647, the end of the signed 32-bit range. Three saves follow, so at
        // least two of them cannot just take the next higher number.
        const std::string planted = crash_dir + "/_crash2147483646_server.log";
        write_text(planted, "planted\n");
        Logger logger(dir_.path(), crash_dir, "server.log", uint64_t{1 << 20}, 0, "");
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            logger.write(("crash " + std::to_string(i) + "\n").c_str());
            logger.save_crash_log();
        }
        ::testing::internal::GetCapturedStderr();
        // A multiset ignores the order of the files and still shows a text that is lost as well as
        // one that is there twice.
        std::multiset<std::string> texts;
        for (const auto& text : crash_texts(crash_dir)) texts.insert(text);
        EXPECT_EQ(texts, (std::multiset<std::string>{"planted\n", "\ncrash 0\n", "\ncrash 1\n",
                                                     "\ncrash 2\n"}))
            << (across ? "across devices" : "one device");
    }
}

// The front end and the logger together, as a program uses them.
class FrontEnd : public LoggerFile {
protected:
    void TearDown() override {
        utils::set_global_logger(nullptr);
        LoggerFile::TearDown();
    }
};

TEST_F(FrontEnd, ConcurrentWritersLoseAndTearNoLine) {
    constexpr int threads = 8;
    constexpr int lines = 20000;
    // 160000 lines of at least 38 bytes make over 6 MB, so a limit of 256 KiB forces more than
    // twenty rotations while the threads write. A keep count of 1000 ensures that no archive is
    // deleted before it is counted.
    auto logger = make(256 * 1024, 1000, "");
    utils::set_global_logger(logger.get());
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) utils::log_info_quiet("writer %d line %d end\n", t, i);
        });
    }
    for (auto& writer : writers) writer.join();
    utils::set_global_logger(nullptr);

    const auto archives = logger->archives();
    EXPECT_GT(archives.size(), 5u);
    std::vector<std::string> files;
    for (const auto& entry : archives) files.push_back(entry.second);
    files.push_back(log());
    // What the logger lists must agree with what lies in the archive directory.
    EXPECT_EQ(file_names(dir_ / "server.log_olds").size(), archives.size());

    const boost::regex pattern(
        "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} writer ([0-9]) line ([0-9]+) end");
    // One counter per writer and line: 0 at the end means a lost line, 2 a doubled one.
    std::vector<std::vector<int>> seen(threads, std::vector<int>(lines, 0));
    size_t torn = 0;
    for (const auto& file : files) {
        std::istringstream in(read_file(file));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;  // the file header of each file
            boost::smatch m;
            if (!boost::regex_match(line, m, pattern)) {
                // At most four torn lines are shown in full, so a broken run does not flood the
                // output. The total is checked afterwards.
                if (++torn < 5) ADD_FAILURE() << "torn line in " << file << ": " << line;
                continue;
            }
            ++seen[std::stoi(m[1])][std::stoi(m[2])];
        }
    }
    EXPECT_EQ(torn, 0u);
    int wrong = 0;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < lines; ++i) {
            if (seen[t][i] != 1 && ++wrong < 5) {
                ADD_FAILURE() << "writer " << t << " line " << i << " seen " << seen[t][i]
                              << " times";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(FrontEnd, AListenerAddedLaterHearsTheMessagesFromThenOn) {
    auto logger = make();
    utils::set_global_logger(logger.get());
    utils::log_info_quiet("before\n");
    auto listener = std::make_shared<RecordingListener>();
    logger->add_listener(listener);
    utils::log_warning("after\n");
    // The earlier message is not replayed, and the text comes without the time stamp or level
    // word.
    EXPECT_EQ(listener->messages(), (std::vector<std::string>{"after\n"}));
}

TEST_F(FrontEnd, CriticalMessageEndsTheSavedCrashLog) {
    auto logger = make();
    auto listener = std::make_shared<RecordingListener>();
    logger->add_listener(listener);
    utils::set_global_logger(logger.get());
    ::testing::internal::CaptureStderr();
    utils::log_info("first\n");
    utils::log_critical("broken %d\n", 42);
    ::testing::internal::GetCapturedStderr();
    const std::string saved = read_file(crash_ / "_crash00_server.log");
    EXPECT_NE(saved.find("first\n"), std::string::npos) << saved;
    const std::string tail = "CRITICAL: broken 42\n";
    ASSERT_GE(saved.size(), tail.size());
    // The critical line is written first and the log moved afterwards, so the crash log ends with
    // the message that caused it.
    EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail);
    // Listeners get the formatted text without the "CRITICAL: " that stands in the file.
    EXPECT_EQ(listener->messages(), (std::vector<std::string>{"first\n", "broken 42\n"}));
}

// Four threads report critical errors at the same moments: every critical line is in some
// crash log, none replaced by a save made a moment later.
TEST_F(FrontEnd, SimultaneousCriticalMessagesAllReachACrashLog) {
    constexpr int threads = 4;
    constexpr int rounds = 2;
    // A run makes at most 4 * 2 = 8 saves, below the ten crash logs that a cleanup keeps, so a
    // line cannot have been lost by cleaning up.
    constexpr int runs = 10;
    int lost = 0;
    for (int run = 0; run < runs; ++run) {
        TempDir logs;
        TempDir crashes;
        Logger logger(logs.path(), crashes.path(), "server.log", uint64_t{1 << 20}, 0, "");
        utils::set_global_logger(&logger);
        // Holds the threads at the head of each round until all four are there, so that their
        // critical calls fall together.
        boost::barrier start(threads);
        std::vector<std::thread> workers;
        ::testing::internal::CaptureStderr();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&start, t] {
                for (int r = 0; r < rounds; ++r) {
                    start.wait();
                    utils::log_critical("thread %d round %d\n", t, r);
                }
            });
        }
        for (auto& worker : workers) worker.join();
        ::testing::internal::GetCapturedStderr();
        // Cleared before `logger` leaves its scope, as the pointer would otherwise outlive it.
        utils::set_global_logger(nullptr);
        std::string saved;
        // One save may carry lines of several threads, so the texts are joined and a line may be
        // in any of them.
        for (const auto& text : crash_texts(crashes.path())) saved += text;
        for (int t = 0; t < threads; ++t) {
            for (int r = 0; r < rounds; ++r) {
                const std::string line =
                    "CRITICAL: thread " + std::to_string(t) + " round " + std::to_string(r) + "\n";
                if (saved.find(line) == std::string::npos) ++lost;
            }
        }
    }
    EXPECT_EQ(lost, 0) << "critical lines lost of " << runs * threads * rounds;
}

// Logs 20 stamped lines of 40 "x" on a worker thread, a minute and a second apart on `clock`;
// returns how many of the calls threw.
int lines_that_threw_on_a_worker(FakeRotationClock& clock) {
    int thrown = 0;
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i) {
            // An exception that left the thread function would end the whole process, so it is
            // counted here instead.
            try {
                utils::log_info_quiet("line %02d %s\n", i, std::string(40, 'x').c_str());
            } catch (...) {
                ++thrown;
            }
            // Moves the rotation clock on, so that a retry bound to that clock gets its chance
            // between the lines.
            clock.advance(61);
        }
    });
    worker.join();
    return thrown;
}

// A plain file where the archive directory belongs: the logging thread goes on, the failure is
// reported once however many retries it defeats, and the archive follows once the way is clear.
TEST_F(FrontEnd, ArchiveDirectoryThatCannotBeMadeNeverReachesTheLoggingThread) {
    FakeRotationClock clock;
    // A line has 18 + 8 + 40 + 1 = 67 bytes. After the empty tag line the second one reaches 135,
    // over the limit of 100, so rotation is due from then on.
    auto logger = make(100, 2);
    utils::set_global_logger(logger.get());
    const std::string olds = dir_ / "server.log_olds";
    // A directory cannot be made where a plain file already has the name.
    write_text(olds, "in the way");
    ::testing::internal::CaptureStderr();
    const int thrown = lines_that_threw_on_a_worker(clock);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown, 0);
    EXPECT_EQ(count_of(err, "Failed to rotate log: "), 1) << err;
    EXPECT_TRUE(lock_is_free());

    fs::remove(olds);
    // This message sets off the rotation that now succeeds. The single archive holds the 20 lines
    // as well as this one, so the log had simply grown past its limit in the meantime.
    utils::log_info_quiet("after\n");
    const auto archives = logger->archives();
    ASSERT_EQ(archives.size(), 1u);
    const std::string archived = read_file(archives.begin()->second);
    EXPECT_EQ(count_of(archived, std::string(40, 'x') + "\n"), 20) << archived;
    EXPECT_NE(archived.find("after\n"), std::string::npos) << archived;
}

#ifndef _WIN32  // forked children, directory modes
// The log directory turns read-only while the log file stays writable. When the tests run as
// the super-user the child gives up its privileges, so that the mode binds it.
TEST_F(FrontEnd, ReadOnlyLogDirectoryNeverReachesTheLoggingThread) {
    const std::string ro = dir_ / "ro";
    fs::create_directory(ro);
    // The log is made beforehand, because the child cannot create a file in the read-only
    // directory. It can write to this one, but cannot rename it for a rotation.
    write_text(ro + "/server.log", "");
    fs::permissions(ro + "/server.log", fs::perms(0666));
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(ro, fs::perms(0555));
    const auto result = test_support::run_child([&] {
        if (geteuid() == 0 &&
            (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            _exit(3);
        }
        FakeRotationClock clock;
        Logger logger(ro, crash_.path(), "server.log", uint64_t{100}, 2, "");
        utils::set_global_logger(&logger);
        const int thrown = lines_that_threw_on_a_worker(clock);
        utils::set_global_logger(nullptr);
        // The count is made in the child's memory, so it is handed to the parent through the
        // report.
        test_support::write_report(std::to_string(thrown));
    });
    // Restored so that the parent can clear the directory even when it is not the super-user.
    fs::permissions(ro, fs::perms(0755));
    if (result.exit_code == 3) GTEST_SKIP() << "the super-user's privileges cannot be given up";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.report, "0") << "calls that threw";
    EXPECT_EQ(count_of(result.err, "Failed to rotate log: "), 1) << result.err;
    // No line was lost, and all of them are still in the unrotated file.
    EXPECT_EQ(count_of(read_file(ro + "/server.log"), std::string(40, 'x') + "\n"), 20);
}

// A listener that turns every warning into a critical line, while the crash save cannot clean
// up (a shared sticky crash directory with another user's crash logs): the critical line that a
// save's own warning brings about is written, and taken along by that save, but starts none.
TEST_F(FrontEnd, CriticalLineDuringACrashSaveStartsNoSecondSave) {
    // Ten crash logs, numbers 0 to 9, already fill the directory, so the next save has to clean
    // up.
    for (int n = 0; n <= 9; ++n)
        write_text(utils::crash_filename(crash_.path(), "app", n) + ".log", "x");
    // The sticky bit lets any user add files but lets only a file's or the directory's owner
    // remove them. The child can therefore save its log but cannot delete the ten above.
    fs::permissions(crash_.path(), fs::perms(01777));
    fs::permissions(dir_.path(), fs::perms(0777));
    const auto result = test_support::run_child([&] {
        if (geteuid() != 0) _exit(3);  // the crash logs above must belong to another user
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        struct Escalating : utils::LogListener {
            // Runs inside the warning's own notification, and so in the middle of the save. A
            // critical line normally starts a save, which would warn again and go on without end.
            void on_entry(const utils::LogEntry& entry) override {
                if (entry.level == utils::log_level_warning) {
                    utils::log_critical("escalated: %s", entry.text.c_str());
                }
            }
        };
        Logger logger(dir_.path(), crash_.path(), "server.log", uint64_t{1 << 20}, 0, "");
        auto listener = std::make_shared<Escalating>();
        logger.add_listener(listener);
        utils::set_global_logger(&logger);
        // This save fails to clean up and warns, the listener answers with a critical line, and
        // that line joins the save under way.
        utils::log_critical("first\n");
        utils::log_info_quiet("after\n");
        utils::set_global_logger(nullptr);
    });
    if (result.exit_code == 3) GTEST_SKIP() << "needs the super-user to act as two users";
    ASSERT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
    std::vector<std::string> saved;
    for (const auto& name : file_names(crash_.path())) {
        if (name.find("server") != std::string::npos) saved.push_back(name);
    }
    // The number goes on from the 9 of the other log's files, and there is no _crash11, so no
    // second save took place.
    ASSERT_EQ(saved, std::vector<std::string>{"_crash10_server.log"});
    const std::string crash_log = read_file(crash_ / saved[0]);
    EXPECT_EQ(count_of(crash_log, "CRITICAL: first\n"), 1) << crash_log;
    // The warning once, and once in the critical line it brought about.
    EXPECT_EQ(count_of(crash_log, "allocate_crash_filename failed to remove "), 2) << crash_log;
    EXPECT_EQ(count_of(crash_log, "CRITICAL: escalated: "), 1) << crash_log;
    // The save is over by then, and ordinary logging goes on in a new file.
    EXPECT_NE(read_file(log()).find("after\n"), std::string::npos);
}

// Threads that log while the program returns from main: the locks and state they use outlive
// them, so the process ends with the status it chose and saves no crash log.
TEST_F(FrontEnd, LoggingWhileTheProcessExitsEndsWithItsStatusAndNoCrashLog) {
    constexpr int rounds = 50;
    int wrong_status = 0;
    int crash_logs = 0;
    std::string first_failure;
    for (int round = 0; round < rounds; ++round) {
        TempDir logs;
        TempDir crashes;
        const auto result = test_support::run_child([&] {
            utils::init_logging(logs.path(), crashes.path(), "server.log", "app");
            for (int t = 0; t < 4; ++t) {
                // Detached threads are not waited for. They go on logging while the process takes
                // down its static objects, which is the moment under test.
                std::thread([t] {
                    for (unsigned i = 0;; ++i) utils::log_info_quiet("thread %d line %u\n", t, i);
                }).detach();
            }
            // Until the threads are well under way (bounded).
            for (int spin = 0; spin < 100000; ++spin) {
                boost::system::error_code ec;
                // On failure file_size returns its largest value, which also passes the
                // comparison, so the error code has to be checked as well.
                if (fs::file_size(logs / "server.log", ec) > 20000 && !ec) break;
                std::this_thread::yield();
            }
            // std::exit runs the exit handlers and static destructors, which _exit would skip. The
            // status 7 is easily told from a success or an abort.
            std::exit(7);
        });
        if (result.exit_code != 7) {
            ++wrong_status;
            if (first_failure.empty()) {
                first_failure =
                    "status " + std::to_string(result.exit_code) + ": " + result.err.substr(0, 300);
            }
        }
        crash_logs += static_cast<int>(file_names(crashes.path()).size());
    }
    EXPECT_EQ(wrong_status, 0) << first_failure;
    EXPECT_EQ(crash_logs, 0);
}

// Three processes with log directories of their own and one crash directory report critical
// errors at the same moment: every critical line is in some crash log.
TEST_F(FrontEnd, ProcessesSharingACrashDirectoryLoseNoCriticalLine) {
    constexpr int children = 3;
    // Three children with three lines each make at most nine saves, below the ten crash logs that
    // are kept.
    constexpr int criticals = 3;
    constexpr int runs = 5;
    int lost = 0;
    for (int run = 0; run < runs; ++run) {
        TempDir crashes;
        std::vector<std::unique_ptr<TempDir>> logs;
        for (int c = 0; c < children; ++c) logs.push_back(std::make_unique<TempDir>());
        const std::vector<int> statuses = test_support::run_gated_children(
            children, [&](int c, const std::function<void()>& gate) {
                // The child would otherwise print its critical lines into the test's own output.
                if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(3);
                Logger logger(logs[c]->path(), crashes.path(), "server.log", uint64_t{1 << 20}, 0,
                              "");
                utils::set_global_logger(&logger);
                // Returns once the children are let go together, so the setup above does not
                // spread them out in time.
                gate();
                for (int i = 0; i < criticals; ++i)
                    utils::log_critical("child %d critical %d\n", c, i);
                utils::set_global_logger(nullptr);
                // _exit also spares the parent's temporary directories, which the child knows as
                // copies of the same objects.
                _exit(0);  // without the logger's destructor
            });
        ASSERT_EQ(statuses.size(), static_cast<size_t>(children));
        for (const int status : statuses) {
            // A child that failed early would leave its lines out, and this tells that apart from
            // lines lost in saving.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::string saved;
        for (const auto& text : crash_texts(crashes.path())) saved += text;
        for (int c = 0; c < children; ++c) {
            for (int i = 0; i < criticals; ++i) {
                const std::string line = "CRITICAL: child " + std::to_string(c) + " critical " +
                                         std::to_string(i) + "\n";
                if (saved.find(line) == std::string::npos) ++lost;
            }
        }
    }
    EXPECT_EQ(lost, 0) << "critical lines lost of " << runs * children * criticals;
}

#endif

#ifndef _WIN32  // a forked writer killed with SIGKILL
TEST_F(FrontEnd, KilledWriterLeavesOnlyCompleteLines) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit of 2^40 bytes is out of reach, so the lines stay in one file and can be
        // checked in sequence.
        Logger logger(dir_.path(), crash_.path(), "server.log", uint64_t{1} << 40, 0, "");
        utils::set_global_logger(&logger);
        for (long i = 0;; ++i)
            utils::log_info_quiet("line %ld %s end\n", i, std::string(100, 'p').c_str());
    }
    // Waits for 200000 bytes, in up to 2000 steps of a millisecond. The kill then falls while the
    // child is writing at full speed.
    for (int i = 0; i < 2000; ++i) {
        boost::system::error_code ec;
        if (fs::file_size(log(), ec) > 200000 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The loop never ends by itself, so any end other than by a signal means that the child failed
    // on its own.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string content = read_file(log());
    ASSERT_GT(content.size(), 1000u);
    // Each line is one write(2); the kernel may still cut the write that SIGKILL interrupts at
    // a page boundary. Only that last write may be short, and what it wrote must be a line's
    // beginning.
    const size_t last_end = content.rfind('\n');
    const std::string fragment = content.substr(last_end + 1);
    // Cuts the content after its last newline, so the loop below sees complete lines and the
    // fragment is judged apart.
    content.resize(last_end + 1);
    const boost::regex pattern("[0-9]{8} [0-9:]{8} line ([0-9]+) p{100} end");
    boost::smatch start;
    // match_partial accepts text that ends before the pattern does, and match_continuous ties the
    // match to the first character. The length check then requires the whole fragment to be a
    // line's beginning.
    EXPECT_TRUE(fragment.empty() ||
                (boost::regex_search(fragment, start, pattern,
                                     boost::match_partial | boost::match_continuous) &&
                 start[0].second - start[0].first == static_cast<long>(fragment.size())))
        << fragment;
    // Steps over the newline of the empty tag line, which does not fit the pattern.
    std::istringstream in(content.substr(1));
    std::string line;
    long expected = 0;
    while (std::getline(in, line)) {
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(line, m, pattern)) << line;
        // The numbers must run from 0 without a gap, so a line lost in the middle shows as well.
        EXPECT_EQ(std::stol(m[1]), expected++);
    }
}

#endif

// A listener that throws costs no line, crash save or other listener, leaves no library call
// and is reported on stderr once.
TEST_F(FrontEnd, ThrowingListenerNeverLeavesALibraryCall) {
    auto logger = make();
    auto thrower = std::make_shared<ThrowingListener>();
    auto witness = std::make_shared<RecordingListener>();
    // Registered first, so the witness is reached only if the logger goes on after the exception.
    logger->add_listener(thrower);
    logger->add_listener(witness);
    utils::set_global_logger(logger.get());
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    const std::string missing = dir_ / "missing.txt";
    utils::WatchClock clock;
    // The real time is used, so the jump comes only from the earlier moment passed to
    // clock_screwup_recover: 2500000 microseconds, or 2.5 seconds, ago.
    clock.now = [] { return utils::time_now(); };
    boost::condition_variable wake;
    const std::vector<Call> calls = {
        {"log_info", [] { utils::log_info("info line\n"); }},
        {"log_error", [] { utils::log_error("error line\n"); }},
        {"log_plain", [] { utils::log_plain("plain line\n"); }},
        {"log_critical", [] { utils::log_critical("critical line\n"); }},
        {"move_file_not_throwing", [&] { utils::move_file(missing, dir_ / "target.txt", false); }},
        {"clock_screwup_recover",
         [&] { utils::clock_screwup_recover(utils::time_now() - 2500000, clock, wake); }},
    };
    ::testing::internal::CaptureStderr();
    int escaped = 0;
    for (const auto& c : calls) {
        try {
            c.call();
        } catch (...) {
            ++escaped;
            ADD_FAILURE() << "an exception left " << c.name;
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(escaped, 0);
    // Seven messages made the listener throw seven times, yet stderr carries one report.
    EXPECT_EQ(count_of(err, "log listener failed: listener broke\n"), 1) << err;
    const auto heard = witness->messages();
    // Six calls give seven messages, because clock_screwup_recover logs both the start and the end
    // of the jump.
    ASSERT_EQ(heard.size(), 7u);
    EXPECT_EQ(heard[0], "info line\n");
    EXPECT_EQ(heard[3], "critical line\n");
    EXPECT_NE(heard[4].find(missing), std::string::npos) << "the warning of move_file";
    EXPECT_EQ(heard[5], "DETECTED CLOCK SCREWUP\n");
    // The listener stays registered after throwing and is called for later messages too.
    EXPECT_EQ(thrower->calls.load(), 7);
    const std::string saved = read_file(crash_ / "_crash00_server.log");
    // The critical call came fourth, so the crash log holds the lines before it and ends with it.
    // The messages of the last two calls are in the new log read below.
    EXPECT_NE(saved.find("error line\nplain line\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.substr(saved.size() - 24), "CRITICAL: critical line\n");
    const std::string after = read_file(log());
    EXPECT_NE(after.find("WARNING: "), std::string::npos) << after;
    EXPECT_NE(after.find("CLOCK SCREWUP OVER\n"), std::string::npos) << after;
}

#ifndef _WIN32  // a forked child
// The watcher thread logs the clock jump it sees; a listener that throws does not end the
// process.
TEST_F(FrontEnd, ThrowingListenerDoesNotEndTheProcessWhenTheWatcherLogs) {
    const std::string log_dir = dir_.path();
    const std::string crash_dir = crash_.path();
    // Run in a child, because the changed clock holds for the whole process, and an exception
    // leaving the watcher thread would end that process.
    const auto result = test_support::run_child([&] {
        // Once the logger is the global one: one sample, then the clock an hour back.
        utils::WatchClock jumping;
        // The clock function is called from the watcher thread and may be called after this
        // function's locals are gone, so it shares ownership of both values.
        auto armed = std::make_shared<std::atomic<bool>>(false);
        auto samples = std::make_shared<std::atomic<int>>(0);
        jumping.now = [armed, samples] {
            const uint64_t now = utils::time_now();
            if (!armed->load()) return now;
            // fetch_add returns the count before the addition: the first armed sample gets 0 and
            // the true time, and later ones get an hour less. The watcher thus sees one step back.
            return samples->fetch_add(1) == 0 ? now : now - uint64_t{3600000000};
        };
        // A sample every 10 ms makes the jump show soon after arming.
        jumping.period_ms = 10;
        utils::detail::set_watch_clock(jumping);
        auto logger =
            std::make_unique<Logger>(log_dir, crash_dir, "server.log", uint64_t{1 << 20}, 0, "");
        auto thrower = std::make_shared<ThrowingListener>();
        logger->add_listener(thrower);
        utils::set_global_logger(logger.get());
        // Armed last, so the jump cannot be seen before the logger and the listener are in place.
        armed->store(true);
        const bool over = wait_until(
            [&] { return read_file(log_dir + "/server.log").find("OVER") != std::string::npos; },
            std::chrono::milliseconds(10000));
        // The watcher thread is still running, so the global pointer is cleared before the logger
        // is destroyed.
        utils::set_global_logger(nullptr);
        logger.reset();
        // Status 2 means that the end of the jump was not logged within ten seconds, which differs
        // from a process ended by the exception.
        _exit(over ? 0 : 2);
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_of(result.err, "log listener failed: listener broke\n"), 1) << result.err;
    EXPECT_NE(read_file(log()).find("DETECTED CLOCK SCREWUP\n"), std::string::npos);
}
#endif

TEST_F(FrontEnd, FailedCheckReachesLogListenersAndCrashLog) {
    // On Windows the death test's child is a new run of this program that repeats this test up
    // to here with a fixture of its own: it keeps the directories its parent put in the
    // environment.
    setenv("UTILS_TEST_LOG_DIR", dir_.path().c_str(), 0);
    setenv("UTILS_TEST_CRASH_DIR", crash_.path().c_str(), 0);
    // The statement runs in a child process that ends inside the failed check. What it did can be
    // seen only in the files it leaves in the two directories, which are read further down.
    EXPECT_EXIT(
        {
            const std::string log_dir = std::getenv("UTILS_TEST_LOG_DIR");
            const std::string crash_dir = std::getenv("UTILS_TEST_CRASH_DIR");
            auto logger = std::make_unique<Logger>(log_dir, crash_dir, "server.log",
                                                   uint64_t{1 << 20}, 0, "");
            utils::set_global_logger(logger.get());
            // Records what listeners receive in a file the test reads after the exit.
            struct FileListener : utils::LogListener {
                explicit FileListener(std::string p) : path(std::move(p)) {}
                void on_message(const std::string& text) override {
                    // Opened and closed for each message, so the text is on disk however abruptly
                    // the process ends afterwards.
                    std::FILE* f = std::fopen(path.c_str(), "ab");
                    std::fputs(text.c_str(), f);
                    std::fclose(f);
                }
                std::string path;
            };
            auto listener = std::make_shared<FileListener>(crash_dir + "/listener.txt");
            logger->add_listener(listener);
            utils::log_info_quiet("before the check\n");
            const int answer = 41;
            UTILS_ASSERT(answer == 42);
        },
        ::testing::ExitedWithCode(1),
        "ASSERTION FAILED at tests/log/logger_test.cpp" UTILS_TEST_LINE_RE ": answer == 42");
    // Removed so that later code in this process does not find the paths of directories that are
    // gone by then.
    unsetenv("UTILS_TEST_LOG_DIR");
    unsetenv("UTILS_TEST_CRASH_DIR");
    const std::string saved = read_file(crash_ / "_crash00_server.log");
    EXPECT_NE(saved.find("before the check\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("ASSERTION FAILED at tests/log/logger_test.cpp("), std::string::npos)
        << saved;
    // The last 13 bytes are the failed condition, so the report was written before the log was
    // saved and nothing came after it.
    EXPECT_EQ(saved.substr(saved.size() - 13), "answer == 42\n") << saved;
    const std::string heard = read_file(crash_ / "listener.txt");
    // The listener was called for the ordinary line and for the failed check, the latter before
    // the process ended.
    EXPECT_NE(heard.find("before the check\n"), std::string::npos) << heard;
    EXPECT_NE(heard.find("ASSERTION FAILED at tests/log/logger_test.cpp("), std::string::npos)
        << heard;
}

}  // namespace
