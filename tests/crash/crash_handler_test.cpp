// The crash handler in child programs that die in each way it catches: how they end, the
// crash log they leave, and what the handler allocated.

#include "utils/crash_handler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"

#include <csignal>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

#ifndef SIGBUS
#define SIGBUS 7  // not on Windows, where these tests are skipped
#endif
#ifndef CRASH_CHILD
#define CRASH_CHILD ""
#endif
#ifndef SYMBOLIZE_CRASH
#define SYMBOLIZE_CRASH ""
#endif

// The child programs run on POSIX; the sanitizers' own handlers would catch their faults.
#ifdef CRASH_TESTS_SANITIZED
#define SKIP_UNLESS_CHILDREN_CRASH() \
    GTEST_SKIP() << "the sanitizers catch these faults with handlers of their own"
#else
// GTEST_SKIP returns from the function it stands in, so the skip has to be a macro used in the
// test body itself, ahead of the call that starts a child.
#define SKIP_UNLESS_CHILDREN_CRASH() \
    UTILS_SKIP_ON_WINDOWS("the Windows crash handler has tests of its own")
#endif

namespace {

// The defaults describe a child that was killed at the time limit: signal 0, exit code -1 and no
// stderr text. For a finished child only one of signal and exit_code is set, and the other keeps
// its default.
struct Outcome {
    bool finished = false;  // false: still running at the time limit, killed
    int signal = 0;         // the signal that ended it, 0 for a normal exit
    int exit_code = -1;
    std::string err;
};

// A file that cannot be opened reads as "", the same as an empty one. The allocation checks use
// this: no count file and an empty count file both mean that nothing was counted.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The error_code overloads keep this from throwing: a directory that is missing or unreadable
// gives an empty list, and an error midway ends the list there. The order of the names is
// unspecified.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs the child under a time limit of 60 seconds.
Outcome run_child(const std::vector<std::string>& args, const std::string& err_path) {
    Outcome outcome;
#ifndef _WIN32
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the child's stderr is redirected, after the fork, so the test's own output is
        // untouched. If the file cannot be opened the child still runs, with the stderr it
        // inherited.
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        // execv wants pointers to non-const char but does not write through them. The strings
        // belong to args, which stays alive until execv replaces the process image.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // argv[0] is used as a path and is not looked up in PATH.
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the atexit handlers and the stdio buffers
        // copied from the test process, which would otherwise run or be written twice. The test
        // then sees exit code 127 and signal 0.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop can look at the
        // deadline between polls, about every 10 ms.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon. It reaps the child, which
            // would stay a zombie otherwise. The outcome goes back with finished still false.
            waitpid(pid, &status, 0);
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.finished = true;
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    // Read only after the child has ended, when everything it wrote to stderr is in the file.
    outcome.err = read_file(err_path);
    return outcome;
#else
    static_cast<void>(args);
    static_cast<void>(err_path);
    return outcome;
#endif
}

// One row of the table below. kind is passed to the child as its argument and also becomes the
// name of the test, and the text fields are searched for as plain substrings.
struct CrashCase {
    const char* kind;
    int signal;            // the signal that must end the child
    const char* headline;  // in the report's first line
    const char* function;  // a frame of the backtrace names it
    const char* thread;    // the thread's name in the first line, or null
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CrashCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.kind; }

class CrashHandlerTest : public ::testing::TestWithParam<CrashCase> {};

// What is left after one child has died. The files are read into memory, so the checks do not
// depend on the temporary directory any more, except where a test looks into it itself.
struct Crash {
    Outcome outcome;
    std::string crash_log;       // its content
    std::string crash_log_name;  // "" when there is none
    std::vector<std::string> crash_files;
    std::string allocations;
};

// Runs the child for one kind with its log, crash, count and stderr paths all inside dir, so tests
// with a TempDir each cannot see one another's files. backlog adds a last argument after the count
// file. The call returns normally even if the child hung or left no crash log, so the caller has
// to check for both.
Crash crash(const utils::testing::TempDir& dir, const std::string& kind, bool backlog = false) {
    const std::string logs = dir.path() + "/logs";
    const std::string crashes = dir.path() + "/crashes";
    boost::filesystem::create_directories(logs);
    boost::filesystem::create_directories(crashes);
    std::vector<std::string> args = {CRASH_CHILD, kind, logs, crashes, dir.path() + "/count"};
    if (backlog) args.emplace_back("backlog");
    Crash result;
    result.outcome = run_child(args, dir.path() + "/stderr");
    result.crash_files = names_in(crashes);
    for (const std::string& name : result.crash_files) {
        // "_child.log" has 10 characters, and the name must be longer than that so that a number
        // can come before it. A dump or another program's log does not match. If several names
        // match, the last one listed is kept.
        if (name.size() > 10 && name.compare(name.size() - 10, 10, "_child.log") == 0) {
            result.crash_log_name = name;
            result.crash_log = read_file(crashes + "/" + name);
        }
    }
    result.allocations = read_file(dir.path() + "/count");
    return result;
}

// Used with regex_match, so the whole line has to fit, its newline included. An example is
// "19700101 00:00:00 CRITICAL: crash: SIGSEGV (code 1) at address 0x10, thread 42 "worker"" and a
// line end. Whatever follows the thread number is left open because the name is optional.
const std::regex headline_form(
    R"([0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} CRITICAL: crash: [^\n]*, thread [0-9]+[^\n]*\n)");

// Runs once for each row of the table. The ASSERT checks guard the steps after them: without a
// finished child, a crash log and a headline position, the later searches would have nothing to
// work on.
TEST_P(CrashHandlerTest, ChildEndsAsWithoutHandlerAndLeavesOneReportAfterItsLog) {
    SKIP_UNLESS_CHILDREN_CRASH();
    const CrashCase& c = GetParam();
    utils::testing::TempDir dir;
    const Crash result = crash(dir, c.kind);
    ASSERT_TRUE(result.outcome.finished) << c.kind << " hung";
    EXPECT_EQ(result.outcome.signal, c.signal) << result.outcome.err;
    ASSERT_FALSE(result.crash_log_name.empty()) << result.outcome.err;
    const std::string& log = result.crash_log;
    // Everything logged before, then the report, once.
    const size_t before = log.find("before the crash");
    const size_t report = log.find("CRITICAL: crash: ");
    ASSERT_NE(before, std::string::npos) << log;
    ASSERT_NE(report, std::string::npos) << log;
    EXPECT_LT(before, report);
    EXPECT_EQ(count_of(log, "CRITICAL: crash: "), 1u) << log;
    // Steps back from the marker to the start of its line, so the stamp is part of the headline.
    // If no newline comes before it, rfind gives npos, and npos + 1 wraps to 0, the start of the
    // log.
    const size_t line_start = log.rfind('\n', report) + 1;
    const std::string headline = log.substr(line_start, log.find('\n', report) + 1 - line_start);
    EXPECT_TRUE(std::regex_match(headline, headline_form)) << headline;
    EXPECT_NE(headline.find(c.headline), std::string::npos) << headline;
    if (c.thread != nullptr) {
        EXPECT_NE(headline.find(c.thread), std::string::npos) << headline;
    }
    // Searching only from the backtrace on keeps a function name in an earlier line from passing
    // for a frame.
    const std::string frames = log.substr(log.find("backtrace:\n"));
    EXPECT_NE(frames.find(c.function), std::string::npos) << frames;
    EXPECT_NE(log.find("modules:\n"), std::string::npos);
    // The report ends the file: nothing logged meanwhile came after it.
    const size_t last_line = log.rfind('\n', log.size() - 2) + 1;
    EXPECT_EQ(log.compare(last_line, 7, "module "), 0) << log.substr(last_line);
    // The child's own module must be listed with its address range and a build id of 40 hex
    // digits, which is what ties the addresses to one exact binary.
    EXPECT_TRUE(std::regex_search(log, std::regex("module 0x[0-9a-f]+-0x[0-9a-f]+ [^\n]*crash_child"
                                                  " build-id [0-9a-f]{40}\n")))
        << log;
    // The report went to stderr too.
    EXPECT_NE(result.outcome.err.find(headline), std::string::npos) << result.outcome.err;
    // Only files of the crash log's number (the dump, when the platform writes one).
    const std::string number = result.crash_log_name.substr(0, result.crash_log_name.find('_', 6));
    for (const std::string& name : result.crash_files) {
        EXPECT_EQ(name.compare(0, number.size(), number), 0) << name;
    }
#ifdef CRASH_CHILD_COUNTS_ALLOCATIONS
    EXPECT_EQ(result.allocations, "") << "allocations while the report was written";
#endif
}

// A comma at the end of a headline text pins the end of the value: "address 0x0," does not match
// 0x05. Code -6 is SI_TKILL on Linux, the mark of a signal sent by a thread as abort() does,
// whereas faults raised by the kernel have positive codes. Uncaught exceptions end in SIGABRT
// because std::terminate aborts. Kinds must be unique and use only letters, digits and
// underscores, since the last argument makes test names of them.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashHandlerTest,
    ::testing::Values(
        CrashCase{"null_write", SIGSEGV, "SIGSEGV (code 1) at address 0x0,", "crash_null_write",
                  nullptr},
        CrashCase{"bus_error", SIGBUS, "SIGBUS (code 2) at address 0x", "crash_bus_error", nullptr},
        CrashCase{"illegal_instruction", SIGILL, "SIGILL (code ", "crash_illegal_instruction",
                  nullptr},
        CrashCase{"divide_by_zero", SIGFPE, "SIGFPE (code 1) at address 0x", "crash_divide_by_zero",
                  nullptr},
        CrashCase{"abort", SIGABRT, "SIGABRT (code -6) sent by process ", "crash_abort", nullptr},
        CrashCase{"stack_overflow", SIGSEGV, "SIGSEGV (code ", "crash_recurse", nullptr},
        CrashCase{"uncaught_exception", SIGABRT,
                  "std::terminate with an uncaught exception of type std::runtime_error: out of "
                  "widgets,",
                  "crash_throw", nullptr},
        CrashCase{"uncaught_nested_exception", SIGABRT,
                  "std::terminate with an uncaught exception of type widgets::Shortage: no more "
                  "widgets,",
                  "crash_throw_nested", nullptr},
        CrashCase{"uncaught_int", SIGABRT, "std::terminate with an uncaught exception of type int,",
                  "crash_throw_int", nullptr},
        CrashCase{"uncaught_text", SIGABRT,
                  "std::terminate with an uncaught exception of type char const*,",
                  "crash_throw_text", nullptr},
        CrashCase{"double_free", SIGABRT, "SIGABRT (code -6)", "crash_double_free", nullptr},
        CrashCase{"worker_thread", SIGSEGV, "SIGSEGV (code 1) at address 0x0,", "crash_null_write",
                  "\"worker\""},
        CrashCase{"log_lock_held", SIGSEGV, "SIGSEGV (code 1)", "crash_null_write", nullptr},
        CrashCase{"stderr_lock_held", SIGSEGV, "SIGSEGV (code 1)", "crash_null_write", nullptr},
        CrashCase{"busy_logger", SIGSEGV, "SIGSEGV (code 1)", "crash_null_write", nullptr},
        CrashCase{"two_threads", SIGSEGV, "SIGSEGV (code 1)", "crash_null_write", nullptr},
        CrashCase{"fault_in_handler", SIGSEGV, "SIGSEGV (code 1)", "crash_null_write", nullptr},
        // The report's timer ends it with the signal's default action.
        CrashCase{"stuck_in_handler", SIGSEGV, "SIGSEGV (code 1)", "crash_null_write", nullptr},
        CrashCase{"sent_signal", SIGSEGV, "SIGSEGV (code -6) sent by process ", "crash_sent_signal",
                  nullptr},
        CrashCase{"before_init", SIGSEGV, "SIGSEGV (code 1)", "crash_null_write", nullptr}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.kind); });

TEST(CrashHandlerAsyncTest, LinesQueuedForTheWriterComeBeforeTheReport) {
    SKIP_UNLESS_CHILDREN_CRASH();
    utils::testing::TempDir dir;
    const Crash result = crash(dir, "queued_lines");
    ASSERT_TRUE(result.outcome.finished);
    EXPECT_EQ(result.outcome.signal, SIGSEGV) << result.outcome.err;
    ASSERT_FALSE(result.crash_log_name.empty()) << result.outcome.err;
    const std::string& log = result.crash_log;
    const size_t report = log.find("CRITICAL: crash: SIGSEGV");
    // A failure prints only the last 2000 characters, as the log holds some 20000 lines.
    ASSERT_NE(report, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    // Every line of every thread once, each thread's in order, all before the report.
    int next[4] = {0, 0, 0, 0};
    std::istringstream lines(log.substr(0, report));
    std::string line;
    while (std::getline(lines, line)) {
        int t = -1;
        int i = -1;
        const size_t at = line.find("queued ");
        // Lines without the marker or without both numbers are other log output and are passed
        // over.
        if (at == std::string::npos || std::sscanf(line.c_str() + at, "queued %d %d", &t, &i) != 2)
            continue;
        // Must come before the next check, which uses t as an index into next.
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], 5000) << "thread " << t;
    EXPECT_EQ(log.find("queued ", report), std::string::npos);
    // The log must have left its directory: its lines are now in the crash log, with no second
    // copy behind.
    EXPECT_TRUE(names_in(dir.path() + "/logs").empty());
#ifdef CRASH_CHILD_COUNTS_ALLOCATIONS
    EXPECT_EQ(result.allocations, "") << "allocations while the report was written";
#endif
}
#ifdef CRASH_CHILD_COUNTS_ALLOCATIONS
// The count the tests above rely on: it sees an allocation in the report on the dying thread,
// and leaves out one that another thread makes meanwhile.
TEST(CrashHandlerAllocationCountTest, CountsWhatTheDyingThreadAllocatesOnly) {
    // Needs both kinds: the first shows that the counter works at all, without which an empty
    // count elsewhere would prove nothing, and the second that it does not blame the dying thread
    // for others.
    SKIP_UNLESS_CHILDREN_CRASH();
    struct CountCase {
        const char* kind;
        bool counted;
    };
    for (const CountCase& c :
         {CountCase{"allocating_sink", true}, CountCase{"bystander_allocates", false}}) {
        utils::testing::TempDir dir;
        const Crash result = crash(dir, c.kind);
        ASSERT_TRUE(result.outcome.finished) << c.kind << " hung";
        EXPECT_EQ(result.outcome.signal, SIGSEGV) << c.kind << ": " << result.outcome.err;
        EXPECT_NE(result.crash_log.find("CRITICAL: crash: SIGSEGV"), std::string::npos) << c.kind;
        // Only whether something was counted matters here, so the content of the count file is
        // compared as empty or not empty.
        EXPECT_EQ(!result.allocations.empty(), c.counted)
            << c.kind << ": \"" << result.allocations << "\"";
    }
}
#endif

// The extra argument makes the child crash with its lines still held in memory. They must reach
// the crash log ahead of the report, and the log directory must stay empty.
TEST(CrashHandlerBacklogTest, LoggerWithoutFileWritesItsBacklogThenTheReport) {
    SKIP_UNLESS_CHILDREN_CRASH();
    utils::testing::TempDir dir;
    const Crash result = crash(dir, "null_write", true);
    ASSERT_TRUE(result.outcome.finished);
    EXPECT_EQ(result.outcome.signal, SIGSEGV);
    // Checks the two ends of the name and leaves the number between them open.
    EXPECT_EQ(result.crash_log_name.compare(0, 6, "_crash"), 0) << result.crash_log_name;
    EXPECT_NE(result.crash_log_name.find("_child.log"), std::string::npos);
    const size_t before = result.crash_log.find("before the crash");
    ASSERT_NE(before, std::string::npos) << result.crash_log;
    EXPECT_LT(before, result.crash_log.find("CRITICAL: crash: SIGSEGV"));
    EXPECT_TRUE(names_in(dir.path() + "/logs").empty());
}

// A hang needs no check of its own here: a child killed at the time limit leaves signal at 0,
// which is not SIGSEGV.
TEST(CrashHandlerRefreshTest, CrashAfterReconfigureMovesTheLogFromItsNewDirectory) {
    SKIP_UNLESS_CHILDREN_CRASH();
    utils::testing::TempDir dir;
    const Crash result = crash(dir, "after_reconfigure");
    EXPECT_EQ(result.outcome.signal, SIGSEGV);
    const size_t before = result.crash_log.find("before the crash");
    const size_t after = result.crash_log.find("after the move");
    ASSERT_NE(before, std::string::npos) << result.crash_log;
    ASSERT_NE(after, std::string::npos) << result.crash_log;
    EXPECT_LT(after, result.crash_log.find("CRITICAL: crash: SIGSEGV"));
    EXPECT_TRUE(names_in(dir.path() + "/moved").empty());
}

// Two loggers with a file each are open at the crash. The crash log must hold the lines of the
// first only, and the second's file must still be in its place with its line.
TEST(CrashHandlerRefreshTest, AnotherLoggersFileIsNotTheCrashLog) {
    SKIP_UNLESS_CHILDREN_CRASH();
    utils::testing::TempDir dir;
    const Crash result = crash(dir, "second_logger");
    EXPECT_EQ(result.outcome.signal, SIGSEGV);
    EXPECT_NE(result.crash_log.find("before the crash"), std::string::npos) << result.crash_log;
    EXPECT_EQ(result.crash_log.find("other logger"), std::string::npos) << result.crash_log;
    EXPECT_NE(read_file(dir.path() + "/other/other.log").find("other logger"), std::string::npos);
}

TEST(CrashHandlerRefreshTest, LibraryLoadedAfterInstallIsListed) {
    SKIP_UNLESS_CHILDREN_CRASH();
    utils::testing::TempDir dir;
    const Crash result = crash(dir, "after_load");
    // The child uses exit code 6 to say that it could not load the library. This has to come
    // before the signal check, which would report that as a failure.
    if (result.outcome.exit_code == 6) GTEST_SKIP() << "libz.so.1 cannot be loaded here";
    EXPECT_EQ(result.outcome.signal, SIGSEGV);
    EXPECT_TRUE(std::regex_search(result.crash_log, std::regex("module [^\n]*/libz\\.so\\.1")))
        << result.crash_log;
}

// Takes a real crash log through the symbolizer script, so it covers the format of the report and
// the script's reading of it together.
TEST(SymbolizeCrashTest, FramesGetTheFunctionFileAndLineOfTheFault) {
    SKIP_UNLESS_CHILDREN_CRASH();
    // The braces accept either of the two addr2line tools, while python3 is required. The output
    // is thrown away, as only the exit status counts.
    if (std::system("command -v python3 >/dev/null && "
                    "{ command -v eu-addr2line || command -v addr2line; } >/dev/null") != 0) {
        GTEST_SKIP() << "python3 and eu-addr2line or addr2line are needed";
    }
    utils::testing::TempDir dir;
    const Crash result = crash(dir, "null_write");
    ASSERT_FALSE(result.crash_log_name.empty());
    const std::string out_path = dir.path() + "/symbolized";
    const std::string command = std::string(SYMBOLIZE_CRASH) + " '" + dir.path() + "/crashes/" +
                                result.crash_log_name + "' > '" + out_path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string out = read_file(out_path);
    // The faulting line of the child, whatever the load address was.
    EXPECT_TRUE(
        std::regex_search(out, std::regex("^#00 0x[0-9a-f]+ in [^\n]*crash_null_write[^\n]* at "
                                          "[^\n]*crash_child\\.cpp:[0-9]+")))
        << out;
    EXPECT_NE(out.find(" in main"), std::string::npos) << out;
}

// The control for the other tests: the same SIGSEGV, but no crash files, no report on stderr, and
// the log still in its own directory.
TEST(CrashHandlerInstallTest, ProgramWithoutTheHandlerDiesAsBeforeAndLeavesNoCrashFiles) {
    SKIP_UNLESS_CHILDREN_CRASH();
    utils::testing::TempDir dir;
    const Crash result = crash(dir, "without_handler");
    EXPECT_EQ(result.outcome.signal, SIGSEGV);
    EXPECT_TRUE(result.crash_files.empty());
    EXPECT_EQ(result.outcome.err.find("CRITICAL: crash:"), std::string::npos);
    EXPECT_NE(read_file(dir.path() + "/logs/child.log").find("before the crash"),
              std::string::npos);
}

// With 04 and 06 taken the child must use 07. It neither fills the gap at 05 nor skips the dump
// because it has no log.
TEST(CrashHandlerNumberTest, CrashTakesTheNumberAfterTheHighestInTheDirectory) {
    SKIP_UNLESS_CHILDREN_CRASH();
    utils::testing::TempDir dir;
    const std::string crashes = dir.path() + "/crashes";
    boost::filesystem::create_directories(crashes);
    // Another program's crash log and a dump without a log: the new set comes after both.
    std::ofstream(crashes + "/_crash04_other.log") << "x";
    std::ofstream(crashes + "/_crash06_child.dmp") << "x";
    const Crash result = crash(dir, "null_write");
    EXPECT_EQ(result.crash_log_name, "_crash07_child.log");
}

}  // namespace
