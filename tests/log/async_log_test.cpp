// The asynchronous mode of the Logger: one ordered file from many threads, every flush point,
// a full ring in both policies, rotation under load, exit, fork and crash drains.

#include "utils/log/async_log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/log_test_support.hpp"
#include "support/test_support.hpp"
#include "utils/assert.hpp"
#include "utils/base/crash_hooks.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/logger.hpp"

namespace fs = boost::filesystem;

namespace utils::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines "t<thread> <number>" of `text`, checked: each thread's numbers run 0, 1, 2, ...
// with no gap and no repetition. Returns how many lines each thread has (-1 on a fault, with
// the fault added as a test failure).
std::map<int, int> thread_counts(const std::string& text) {
    std::map<int, int> next;
    const std::vector<std::string> lines = lines_of(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        int t = 0;
        int i = 0;
        if (std::sscanf(line.c_str(), "t%d %d", &t, &i) != 2) continue;
        if (i != next[t]) {
            ADD_FAILURE() << "thread " << t << ": line " << i << " where " << next[t]
                          << " was due, in line " << n + 1 << " of " << lines.size() << ": \""
                          << line << "\", after \"" << (n > 0 ? lines[n - 1] : "") << "\"";
            next[t] = -1;
            return next;
        }
        ++next[t];
    }
    return next;
}

// Stalls or crashes the writer on request (the hook is process-wide, as the writer is).
struct WriterHook {
    static std::atomic<int>& stall_at() {
        static std::atomic<int> where{-1};
        return where;
    }
    static std::atomic<bool>& stalled() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static std::atomic<int>& delay_ms() {
        static std::atomic<int> ms{0};
        return ms;
    }
    static std::atomic<int>& crash_signal() {
        static std::atomic<int> sig{0};
        return sig;
    }
    // Set on a thread that the stalls leave alone.
    static bool& exempt() {
        static thread_local bool flag = false;
        return flag;
    }
    static void hook(int where) {
        if (exempt()) return;
        if (where == 0 && delay_ms().load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms().load()));
        }
        if (where == 1 && crash_signal().load() != 0) std::raise(crash_signal().load());
        while (stall_at().load() == where) {
            stalled().store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static void reset() {
        stall_at().store(-1);
        stalled().store(false);
        delay_ms().store(0);
        crash_signal().store(0);
    }
};

class AsyncLogger : public LogDirs {
protected:
    void SetUp() override {
        LogDirs::SetUp();
        WriterHook::reset();
        detail::set_async_writer_hook(&WriterHook::hook);
    }
    void TearDown() override {
        WriterHook::reset();
        detail::set_async_writer_hook(nullptr);
        LogDirs::TearDown();
    }

    std::unique_ptr<Logger> make_async(uint64_t max_size = 10485760, int keep_count = 0,
                                       size_t ring = size_t{1} << 20, bool drop = false) const {
        auto logger = make_logger(max_size, keep_count, "TAG");
        EXPECT_TRUE(logger->start_async(ring, drop));
        return logger;
    }

    // `threads` threads writing `per_thread` lines "t<k> <i>" each.
    static void write_from_threads(Logger& logger, int threads, int per_thread) {
        std::vector<std::thread> workers;
        workers.reserve(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&logger, t, per_thread] {
                char line[64];
                for (int i = 0; i < per_thread; ++i) {
                    std::snprintf(line, sizeof line, "t%d %d\n", t, i);
                    logger.write(line);
                }
            });
        }
        for (auto& w : workers) w.join();
    }
};

TEST_F(AsyncLogger, OnlyALoggerWithAFileAndOnlyOnceSwitches) {
    Logger with_backlog(dir_.path(), crash_.path(), "", "ident", 0, "");
    EXPECT_FALSE(with_backlog.start_async());
    EXPECT_FALSE(with_backlog.is_async());
    auto logger = make_async();
    EXPECT_TRUE(logger->is_async());
    EXPECT_FALSE(logger->start_async());
}

TEST_F(AsyncLogger, CallsSerialisedAcrossThreadsKeepTheirOrderInTheFile) {
    auto logger = make_async();
    std::mutex turn;
    int next = 0;
    std::vector<std::thread> workers;
    workers.reserve(8);
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            char line[64];
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard<std::mutex> hold(turn);
                std::snprintf(line, sizeof line, "n %d\n", next++);
                logger->write(line);
            }
        });
    }
    for (auto& w : workers) w.join();
    logger->flush();
    const std::vector<std::string> lines = lines_of(read_file(log()));
    ASSERT_EQ(lines.size(), 1u + 40000u);
    EXPECT_EQ(lines[0], "TAG");
    for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], "n " + std::to_string(i - 1));
    }
}

TEST_F(AsyncLogger, FreeRunningThreadsLoseNothingAndKeepEachThreadsOrder) {
    auto logger = make_async();
    // A thread that flushes all along takes batches in turn with the writer.
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) logger->flush();
    });
    write_from_threads(*logger, 8, 20000);
    done.store(true);
    flusher.join();
    logger->flush();
    const std::map<int, int> counts = thread_counts(read_file(log()));
    ASSERT_EQ(counts.size(), 8u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 20000) << "thread " << thread;
}

TEST_F(AsyncLogger, ALineLongerThanARecordIsWrittenInItsPlace) {
    auto logger = make_async();
    WriterHook::delay_ms().store(20);
    const std::string long_line = "t1 0 " + std::string(100000, 'x') + "\n";
    logger->write("t0 0\n");
    logger->write(long_line.c_str());
    logger->write("t0 1\n");
    logger->flush();
    EXPECT_EQ(read_file(log()), "TAG\nt0 0\n" + long_line + "t0 1\n");
}

TEST_F(AsyncLogger, AFlushWhileTheWriterPausesAfterABatchWritesNoLineTwice) {
    auto logger = make_async();
    WriterHook::stall_at().store(2);
    write_from_threads(*logger, 4, 2000);
    ASSERT_TRUE(wait_until([] { return WriterHook::stalled().load(); }));
    std::thread flusher([&] {
        WriterHook::exempt() = true;
        logger->flush();
    });
    flusher.join();
    const std::map<int, int> counts = thread_counts(read_file(log()));
    WriterHook::stall_at().store(-1);
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 2000) << "thread " << thread;
}

TEST_F(AsyncLogger, AnIdleWriterStillWritesEveryLineSoon) {
    auto logger = make_async();
    logger->write("t0 0\n");
    EXPECT_TRUE(wait_until([&] { return read_file(log()) == "TAG\nt0 0\n"; }));
}

TEST_F(AsyncLogger, AWriterAsleepUntilWokenIsWokenByTheNextLine) {
    detail::set_async_deep_sleep_after(1);
    const unsigned before = detail::async_deep_sleeps();
    auto logger = make_async();
    EXPECT_TRUE(wait_until([&] { return detail::async_deep_sleeps() > before; }));
    logger->write("t0 0\n");
    EXPECT_TRUE(wait_until([&] { return read_file(log()) == "TAG\nt0 0\n"; }));
    detail::set_async_deep_sleep_after(0);
}

// Each flush point, with a writer that is slow to start every batch: the file (or where the
// flush point put it) must hold every line written before the call as soon as it returns.
struct FlushPoint {
    const char* name;
    // Runs the flush point; returns the text of the file that must hold the lines.
    std::function<std::string(Logger&, const std::string& dir, const std::string& crash)> run;
};

std::string crash_log_text(const std::string& crash) {
    std::string text;
    for (const std::string& name : file_names(crash)) text += read_file(crash + "/" + name);
    return text;
}

class AsyncFlushPoint : public AsyncLogger, public ::testing::WithParamInterface<FlushPoint> {};

TEST_P(AsyncFlushPoint, HoldsEveryEarlierLineWhenItReturns) {
    auto logger = make_async();
    WriterHook::delay_ms().store(30);
    write_from_threads(*logger, 4, 500);
    const std::string text = GetParam().run(*logger, dir_.path(), crash_.path());
    const std::map<int, int> counts = thread_counts(text);
    ASSERT_EQ(counts.size(), 4u) << text.substr(0, 200);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 500) << "thread " << thread;
    WriterHook::delay_ms().store(0);
}

INSTANTIATE_TEST_SUITE_P(
    Points, AsyncFlushPoint,
    ::testing::Values(FlushPoint{"Flush",
                                 [](Logger& l, const std::string& dir, const std::string&) {
                                     l.flush();
                                     return read_file(dir + "/server.log");
                                 }},
                      FlushPoint{"Rotate",
                                 [](Logger& l, const std::string& dir, const std::string&) {
                                     l.rotate();
                                     return read_file(dir + "/server.older.log");
                                 }},
                      FlushPoint{"ReconfigureToAnotherDirectory",
                                 [](Logger& l, const std::string& dir, const std::string&) {
                                     fs::create_directories(dir + "/moved");
                                     l.reconfigure(dir + "/moved", 10485760, 0);
                                     return read_file(dir + "/moved/server.log");
                                 }},
                      FlushPoint{"CrashSave",
                                 [](Logger& l, const std::string&, const std::string& crash) {
                                     l.save_crash_log();
                                     return crash_log_text(crash);
                                 }},
                      FlushPoint{"Destruction",
                                 [](Logger& l, const std::string& dir, const std::string&) {
                                     l.~Logger();
                                     // Rebuilt in place for the fixture's own destruction.
                                     new (&l) Logger(dir, dir, "other.log", uint64_t{1000}, 0, "");
                                     return read_file(dir + "/server.log");
                                 }}),
    [](const ::testing::TestParamInfo<FlushPoint>& info) { return std::string(info.param.name); });

// The global logger's flush points: the front end's flush, a critical line (before its crash
// save) and shutdown.
TEST_F(AsyncLogger, FrontEndFlushCriticalLineAndShutdownWriteEverythingFirst) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& dir, const std::string& crash)> run;
    };
    const Case cases[] = {
        {"flush_log",
         [](const std::string& dir, const std::string&) {
             flush_log();
             return read_file(dir + "/server.log");
         }},
        {"log_critical",
         [](const std::string&, const std::string& crash) {
             log_critical("the end\n");
             std::string text = crash_log_text(crash);
             EXPECT_NE(text.find("CRITICAL: the end\n"), std::string::npos);
             return text;
         }},
        {"shutdown_logging",
         [](const std::string& dir, const std::string&) {
             shutdown_logging();
             return read_file(dir + "/server.log");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir crash;
        set_global_logger(new Logger(dir.path(), crash.path(), "server.log", "", 0, ""));
        ASSERT_TRUE(enable_async_logging());
        WriterHook::delay_ms().store(30);
        write_from_threads(*global_logger(), 4, 300);
        const std::map<int, int> counts = thread_counts(c.run(dir.path(), crash.path()));
        WriterHook::delay_ms().store(0);
        shutdown_logging();
        ASSERT_EQ(counts.size(), 4u);
        for (const auto& [thread, count] : counts) EXPECT_EQ(count, 300) << "thread " << thread;
    }
}

TEST_F(AsyncLogger, OptionsSwitchTheGlobalLoggerOnlyWhenAsked) {
    set_global_logger(new Logger(dir_.path(), crash_.path(), "server.log", "", 0, ""));
    LogOptions options;
    apply_async_options(options);
    EXPECT_FALSE(global_logger()->is_async());
    options.asynchronous = true;
    options.async_ring_bytes = 1 << 18;
    apply_async_options(options);
    EXPECT_TRUE(global_logger()->is_async());
    shutdown_logging();
}

TEST_F(AsyncLogger, AFullRingMakesCallersWaitAndLosesNothing) {
    auto logger = make_async(10485760, 0, 0);
    WriterHook::stall_at().store(0);
    ASSERT_TRUE(wait_until([] { return WriterHook::stalled().load(); }));
    // 4 x 2000 lines of about 100 bytes: several times the 128 KiB ring.
    std::atomic<int> written{0};
    std::vector<std::thread> workers;
    workers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            char line[128];
            for (int i = 0; i < 2000; ++i) {
                std::snprintf(line, sizeof line, "t%d %d %s\n", t, i, std::string(80, 'x').c_str());
                logger->write(line);
                written.fetch_add(1);
            }
        });
    }
    // The callers stop where the ring is full.
    int seen = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            const int now = written.load();
            const bool still = now == seen;
            seen = now;
            return still && now > 0;
        },
        std::chrono::milliseconds(10000)));
    EXPECT_LT(written.load(), 8000);
    EXPECT_EQ(read_file(log()), "");
    WriterHook::stall_at().store(-1);
    for (auto& w : workers) w.join();
    logger->flush();
    const std::map<int, int> counts = thread_counts(read_file(log()));
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 2000) << "thread " << thread;
}

TEST_F(AsyncLogger, DropPolicyNeverWaitsAndWritesHowManyItDropped) {
    auto logger = make_async(10485760, 0, 0, true);
    WriterHook::stall_at().store(0);
    ASSERT_TRUE(wait_until([] { return WriterHook::stalled().load(); }));
    char line[128];
    for (int i = 0; i < 4000; ++i) {
        std::snprintf(line, sizeof line, "t0 %d %s\n", i, std::string(80, 'x').c_str());
        logger->write(line);
    }
    WriterHook::stall_at().store(-1);
    logger->flush();
    logger->write("after\n");
    logger->flush();
    const std::vector<std::string> lines = lines_of(read_file(log()));
    ASSERT_GE(lines.size(), 3u);
    // The lines kept are the first ones, in order; then the count of the rest; then the next.
    int kept = 0;
    for (const std::string& l : lines) {
        int t = 0;
        int i = 0;
        if (std::sscanf(l.c_str(), "t%d %d", &t, &i) == 2) {
            ASSERT_EQ(i, kept);
            ++kept;
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 4000);
    const std::string& notice = lines[lines.size() - 2];
    const std::string expected =
        "WARNING: " + std::to_string(4000 - kept) + " lines dropped: the log's queue was full";
    EXPECT_NE(notice.find(expected), std::string::npos) << notice;
    EXPECT_EQ(lines.back(), "after");
}

TEST_F(AsyncLogger, SizeRotationUnderSeveralThreadsSplitsOnlyBetweenLines) {
    FakeRotationClock clock;
    auto logger = make_async(16384, 50);
    write_from_threads(*logger, 4, 3000);
    logger->flush();
    // The archives, oldest first, then the current file: each starts with the tag line and ends
    // past the limit by less than one line; together they hold every line once, in order.
    std::string all;
    std::vector<std::string> files;
    for (const auto& archive : logger->archives()) files.push_back(archive.second);
    ASSERT_GT(files.size(), 4u);
    files.push_back(log());
    for (const std::string& file : files) {
        const std::string text = read_file(file);
        ASSERT_EQ(text.compare(0, 4, "TAG\n"), 0) << file;
        ASSERT_EQ(text.back(), '\n') << file;
        if (file != log()) {
            EXPECT_GT(text.size(), 16384u);
            EXPECT_LT(text.size(), 16384u + 16u);
        }
        all += text;
    }
    const std::map<int, int> counts = thread_counts(all);
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 3000) << "thread " << thread;
}

TEST_F(AsyncLogger, TheAssertionReportReachesTheLogAfterEveryEarlierLine) {
    UTILS_SKIP_ON_WINDOWS("the assertion ends the process: tested in a forked child");
#ifndef _WIN32
    const pid_t child = fork();
    if (child == 0) {
        set_global_logger(new Logger(dir_.path(), "", "server.log", "", 0, ""));
        enable_async_logging();
        WriterHook::delay_ms().store(30);
        write_from_threads(*global_logger(), 4, 300);
        UTILS_ASSERT(1 + 1 == 3);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = read_file(log());
    const std::map<int, int> counts = thread_counts(text);
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 300) << "thread " << thread;
    EXPECT_NE(text.find("ASSERTION FAILED"), std::string::npos);
#endif
}

// What the exit handler runs, called here so that every platform tests it: everything queued
// is in the file when it returns, and lines logged afterwards go straight to the file.
TEST_F(AsyncLogger, TheExitHandlerDrainsAndLaterLinesStillReachTheFile) {
    auto logger = make_async();
    WriterHook::delay_ms().store(20);
    write_from_threads(*logger, 4, 1000);
    AsyncLog::stop_all();
    EXPECT_FALSE(logger->is_async());
    const std::map<int, int> counts = thread_counts(read_file(log()));
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 1000) << "thread " << thread;
    logger->write("t5 0\n");
    EXPECT_EQ(thread_counts(read_file(log())).at(5), 1);
}

// The drain called in this process (as the crash handler would) with the writer stalled
// before or inside a batch: the file holds every queued line once when it returns. The
// writer is let go only after the check (in a real crash the process ends here).
class AsyncDrainInProcess : public AsyncLogger, public ::testing::WithParamInterface<int> {};

TEST_P(AsyncDrainInProcess, WritesEveryQueuedLineOnceWithTheWriterStalled) {
    auto logger = make_async();
    write_from_threads(*logger, 4, 100);
    logger->flush();
    WriterHook::stall_at().store(GetParam());
    write_from_threads(*logger, 4, 0);
    std::vector<std::thread> workers;
    workers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            char line[64];
            for (int i = 100; i < 2000; ++i) {
                std::snprintf(line, sizeof line, "t%d %d\n", t, i);
                logger->write(line);
            }
        });
    }
    for (auto& w : workers) w.join();
    ASSERT_TRUE(wait_until([] { return WriterHook::stalled().load(); }));
    const detail::CrashDrain drain = detail::crash_drain();
    ASSERT_NE(drain, nullptr);
    drain();
    const std::map<int, int> counts = thread_counts(read_file(log()));
    WriterHook::stall_at().store(-1);
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 2000) << "thread " << thread;
    // The mode is over: the logger goes on synchronously.
    EXPECT_FALSE(logger->is_async());
}

INSTANTIATE_TEST_SUITE_P(Stalls, AsyncDrainInProcess, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("BeforeABatch")
                                                    : std::string("InsideABatch");
                         });

#ifndef _WIN32  // forked children: exit, _exit, fork and crashes

// Runs `f` in a forked child, given 30 seconds; returns the wait status.
int run_in_child(const std::function<void()>& f) {
    const pid_t child = fork();
    if (child == 0) {
        f();
        _exit(0);
    }
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return status;
}

TEST_F(AsyncLogger, ExitWhileThreadsLogDrainsTheWriterFirst) {
    const std::string report = dir_ / "report";
    const int status = run_in_child([&] {
        set_global_logger(new Logger(dir_.path(), crash_.path(), "server.log", "", 0, ""));
        enable_async_logging();
        WriterHook::delay_ms().store(20);
        static std::atomic<int> counts[4];
        for (int t = 0; t < 4; ++t) {
            std::thread([t] {
                char line[64];
                for (int i = 0;; ++i) {
                    std::snprintf(line, sizeof line, "t%d %d\n", t, i);
                    global_logger()->write(line);
                    counts[t].store(i + 1);
                }
            }).detach();
        }
        // Every thread well under way (a loaded machine may start one late).
        while (std::any_of(std::begin(counts), std::end(counts),
                           [](const std::atomic<int>& c) { return c.load() < 5000; })) {
            std::this_thread::yield();
        }
        std::string text;
        for (auto& c : counts) text += std::to_string(c.load()) + " ";
        write_text(report, text);
        std::exit(0);
    });
    // Status 1 would be an assertion report of a lock used after its destruction.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::istringstream before(read_file(report));
    // A line a thread was writing when the process ended can be cut (the system stops a write
    // at a page boundary once the process is killed), and another thread's last line may follow
    // the cut one. Only such lines, written after exit() began, may end the file unfinished or
    // malformed: the check stops at the first of them among the last four (one a thread).
    std::string text = read_file(log());
    text.resize(text.empty() || text.back() == '\n' ? text.size() : text.rfind('\n') + 1);
    const std::vector<std::string> lines = lines_of(text);
    size_t kept = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        int t = 0;
        int i = 0;
        int used = 0;
        const bool whole = std::sscanf(lines[n].c_str(), "t%d %d%n", &t, &i, &used) == 2 &&
                           static_cast<size_t>(used) == lines[n].size();
        if (!whole && n + 4 >= lines.size()) break;
        kept += lines[n].size() + 1;
    }
    text.resize(kept);
    std::map<int, int> counts = thread_counts(text);
    for (int t = 0; t < 4; ++t) {
        int logged = 0;
        before >> logged;
        EXPECT_GE(logged, 5000) << "thread " << t;
        EXPECT_GE(counts[t], logged) << "thread " << t;
        std::printf("thread %d: %d lines logged before exit(), %d in the file\n", t, logged,
                    counts[t]);
    }
}

TEST_F(AsyncLogger, UnderscoreExitAfterFlushKeepsEveryLine) {
    const int status = run_in_child([&] {
        auto* logger = make_async().release();
        WriterHook::delay_ms().store(20);
        write_from_threads(*logger, 4, 1000);
        logger->flush();
        _exit(3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::map<int, int> counts = thread_counts(read_file(log()));
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [thread, count] : counts) EXPECT_EQ(count, 1000) << "thread " << thread;
}

TEST_F(AsyncLogger, ForkWithLinesPendingWritesEachLineOnceAndTheChildLogs) {
    auto logger = make_async();
    WriterHook::delay_ms().store(20);
    write_from_threads(*logger, 4, 1000);
    const pid_t child = fork();
    if (child == 0) {
        // The child's logger works, synchronously, without a writer.
        char line[64];
        for (int i = 0; i < 100; ++i) {
            std::snprintf(line, sizeof line, "t9 %d\n", i);
            logger->write(line);
        }
        logger->flush();
        _exit(logger->is_async() ? 2 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    write_from_threads(*logger, 1, 0);
    logger->write("t8 0\n");
    logger->flush();
    const std::map<int, int> counts = thread_counts(read_file(log()));
    ASSERT_EQ(counts.size(), 6u);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(counts.at(t), 1000) << "thread " << t;
    EXPECT_EQ(counts.at(9), 100);
    EXPECT_EQ(counts.at(8), 1);
}

// The crash handler's part until the library's handler is there: drain, then die of the
// signal.
void drain_and_reraise(int sig) {
    if (const detail::CrashDrain drain = detail::crash_drain()) drain();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct CrashCase {
    const char* name;
    int sig;
    // Where the writer is when the crash comes: stalled before a batch (0), stalled inside one
    // (1), or crashing itself inside one (2).
    int writer;
};

class AsyncCrash : public AsyncLogger, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(AsyncCrash, TheDrainWritesEveryLineLoggedBeforeTheCrashOnce) {
    const CrashCase c = GetParam();
    const std::string report = dir_ / "report";
    const int status = run_in_child([&] {
        struct sigaction action {};
        action.sa_handler = &drain_and_reraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(c.sig, &action, nullptr);
        auto* logger = make_async().release();
        // Some lines reach the file before the writer stops.
        write_from_threads(*logger, 4, 100);
        logger->flush();
        WriterHook::stall_at().store(c.writer < 2 ? c.writer : 0);
        std::vector<std::thread> workers;
        workers.reserve(4);
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&, t] {
                char line[64];
                for (int i = 100; i < 3000; ++i) {
                    std::snprintf(line, sizeof line, "t%d %d\n", t, i);
                    logger->write(line);
                }
            });
        }
        for (auto& w : workers) w.join();
        write_text(report, "logged");
        while (!WriterHook::stalled().load()) std::this_thread::yield();
        if (c.writer == 2) {
            // Let go, and the writer crashes in its next batch, with every line still queued.
            WriterHook::crash_signal().store(c.sig);
            WriterHook::stall_at().store(-1);
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::raise(c.sig);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    ASSERT_EQ(read_file(report), "logged");
    const std::map<int, int> counts = thread_counts(read_file(log()));
    for (int t = 0; t < 4; ++t) EXPECT_EQ(counts.at(t), 3000) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Crashes, AsyncCrash,
                         ::testing::Values(CrashCase{"SegvWriterStalledBeforeABatch", SIGSEGV, 0},
                                           CrashCase{"AbortWriterStalledBeforeABatch", SIGABRT, 0},
                                           CrashCase{"SegvWriterStalledInABatch", SIGSEGV, 1},
                                           CrashCase{"AbortWriterStalledInABatch", SIGABRT, 1},
                                           CrashCase{"SegvOnTheWriterInABatch", SIGSEGV, 2},
                                           CrashCase{"AbortOnTheWriterInABatch", SIGABRT, 2}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             return std::string(info.param.name);
                         });

#endif

}  // namespace
}  // namespace utils::testing
