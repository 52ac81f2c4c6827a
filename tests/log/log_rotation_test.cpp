#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fifo_rescue.hpp"
#include "support/gated_children.hpp"
#endif
#include "support/log_test_support.hpp"
#include "utils/logger.hpp"
#include "utils/log/logger_internal.hpp"

namespace fs = boost::filesystem;
using utils::Logger;
using namespace utils::testing;

namespace {

class Rotation : public LogDirs {
protected:
    std::unique_ptr<Logger> make(int keep_count, uint64_t max_size = 1 << 20,
                                 const std::string& tag = "") {
        return make_logger(max_size, keep_count, tag);
    }
    std::string olds() const { return dir_ / "server.log_olds"; }
    void archive(const std::string& stamp, const std::string& text = "old") {
        fs::create_directories(olds());
        write_text(olds() + "/" + stamp + "_server.log", text);
    }
};

TEST_F(Rotation, KeepCountZeroLeavesOneOlderFileWithThePreviousLog) {
    auto logger = make(0);
    for (int i = 1; i <= 3; ++i) {
        logger->write(("file " + std::to_string(i) + "\n").c_str());
        logger->rotate();
        EXPECT_EQ(read_file(dir_ / "server.older.log"), "\nfile " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{"server.older.log"});
}

TEST_F(Rotation, ArchiveKeepsTheNewestFilesUnderTimeStampedNames) {
    auto logger = make(3, 1 << 20, "tag-");
    for (int i = 1; i <= 5; ++i) {
        logger->write(("file " + std::to_string(i) + "\n").c_str());
        logger->rotate();
    }
    const auto names = file_names(olds());
    ASSERT_EQ(names.size(), 3u);
    const boost::regex pattern("[0-9]{14}_tag-server\\.log");
    for (const auto& name : names) EXPECT_TRUE(boost::regex_match(name, pattern)) << name;

    const auto archives = logger->archives();
    ASSERT_EQ(archives.size(), 3u);
    std::vector<std::string> contents;
    for (const auto& entry : archives) {
        EXPECT_EQ(entry.first,
                  std::stoll(fs::path(entry.second).filename().string().substr(0, 14)));
        contents.push_back(read_file(entry.second));
    }
    EXPECT_EQ(contents,
              (std::vector<std::string>{"tag-\nfile 3\n", "tag-\nfile 4\n", "tag-\nfile 5\n"}));
}

TEST_F(Rotation, RotationsWithinOneSecondKeepEveryFileInOrder) {
    auto logger = make(50);
    for (int i = 0; i < 20; ++i) {
        logger->write(("n" + std::to_string(i) + "\n").c_str());
        logger->rotate();
    }
    const auto archives = logger->archives();
    ASSERT_EQ(archives.size(), 20u);
    EXPECT_EQ(file_names(olds()).size(), 20u);
    int i = 0;
    int64_t previous = 0;
    for (const auto& entry : archives) {
        EXPECT_GT(entry.first, previous);
        previous = entry.first;
        EXPECT_EQ(read_file(entry.second), "\nn" + std::to_string(i++) + "\n");
    }
}

TEST_F(Rotation, RotateWithoutOpenFileDoesNothing) {
    auto logger = make(0);
    logger->rotate();
    EXPECT_TRUE(file_names(dir_.path()).empty());
}

TEST_F(Rotation, FailedSizeRotationIsReportedOnceAndRetriedAMinuteLater) {
    FakeRotationClock clock;
    auto logger = make(0, 10);
    // A non-empty directory under the older file's name can be neither removed nor replaced.
    fs::create_directories(dir_ / "server.older.log/inner");
    ::testing::internal::CaptureStderr();
    logger->write("first line\n");  // past the limit: the rotation fails
    // Grown by another limit since: tried again at once, failing again (each attempt closes the
    // file, and the next line reopens it with a new header line).
    logger->write("second line\n");
    clock.advance(61);
    logger->write("third line\n");  // tried again, failing again: not reported again
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.find("Failed to remove file " + (dir_ / "server.older.log") + ": "), 0u) << err;
    EXPECT_NE(err.find("\nFailed to rotate log: "), std::string::npos) << err;
    EXPECT_TRUE(utils::detail::rotation_failed());
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(read_file(log()), "\nfirst line\n\nsecond line\n\nthird line\n");

    fs::remove_all(dir_ / "server.older.log");
    logger->write("fourth\n");  // within a minute of the last attempt
    EXPECT_FALSE(exists(dir_ / "server.older.log"));
    clock.advance(61);
    logger->write("fifth\n");
    EXPECT_EQ(read_file(dir_ / "server.older.log"),
              "\nfirst line\n\nsecond line\n\nthird line\n\nfourth\nfifth\n");
    EXPECT_FALSE(exists(log()));
    EXPECT_FALSE(utils::detail::rotation_failed());
}

// A size rotation that failed once is tried again a minute later, so the log is bounded again
// once the fault has cleared.
TEST_F(Rotation, LogStaysBoundedOnceARotationFaultClears) {
    struct Case {
        const char* name;
        int clear_at;  // the line after which the fault is gone
        void (*fault)(const std::string& log_dir);
        void (*clear)(const std::string& log_dir);
    };
    const std::vector<Case> cases = {
#ifndef _WIN32  // an open file cannot be removed on Windows
        // The next file is a new one that can be rotated.
        {"log removed under the open file", 0,
         [](const std::string& dir) { fs::remove(dir + "/server.log"); },
         [](const std::string&) {}},
#endif
        {"a directory in the way of the older file for 300 lines", 300,
         [](const std::string& dir) { fs::create_directories(dir + "/server.older.log/inner"); },
         [](const std::string& dir) { fs::remove_all(dir + "/server.older.log"); }},
    };
    constexpr uint64_t limit = 1000;
    const std::string line = std::string(99, 'x') + "\n";
    for (const auto& c : cases) {
        FakeRotationClock clock;
        TempDir logs;
        Logger logger(logs.path(), crash_.path(), "server.log", limit, 0, "");
        logger.write(line.c_str());
        c.fault(logs.path());
        uint64_t largest = 0;  // from shortly after the fault cleared
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 2000; ++i) {
            if (i == c.clear_at) c.clear(logs.path());
            logger.write(line.c_str());
            clock.advance(1);  // one line a second
            boost::system::error_code ec;
            const uint64_t size = fs::file_size(logs / "server.log", ec);
            // The next attempt comes within a minute of the fault's end.
            if (!ec && i > c.clear_at + 80) largest = std::max(largest, size);
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_LE(largest, limit + line.size()) << c.name << ": largest log " << largest;
    }
}

// While the fault lasts a size rotation is tried once per limit of growth (each attempt reopens
// the file with a header line), not on every line; once it clears, the log stays within about
// twice its limit even at a rate of many lines within one second.
TEST_F(Rotation, FailedSizeRotationIsRetriedAfterAnotherLimitOfGrowth) {
    FakeRotationClock clock;  // never advanced: every line within the same second
    constexpr uint64_t limit = 20000;
    const std::string line = std::string(99, 'x') + "\n";
    auto blocked = [this] { fs::create_directories(dir_ / "server.older.log/inner"); };
    ::testing::internal::CaptureStderr();
    {
        auto logger = make(0, limit);
        blocked();
        for (int i = 0; i < 1000; ++i) logger->write(line.c_str());
        const std::string during = read_file(log());
        // 100,000 bytes while failing: the first attempt past 20,000, then one per 20,000
        // bytes (a retry on every line would reopen the file 800 times, one a minute never).
        EXPECT_EQ(std::count(during.begin(), during.end(), 'x'), 99 * 1000);
        const int reopened = count_of(during, "\n\n");
        EXPECT_GE(reopened, 3);
        EXPECT_LE(reopened, 5);
    }
    fs::remove_all(dir_ / "server.older.log");
    fs::remove(log());
    utils::detail::reset_rotation_failed();
    {
        auto logger = make(0, limit);
        blocked();
        uint64_t largest = 0;
        for (int i = 0; i < 3000; ++i) {
            if (i == 300) fs::remove_all(dir_ / "server.older.log");  // the fault clears
            logger->write(line.c_str());
            boost::system::error_code ec;
            const uint64_t size = fs::file_size(log(), ec);
            if (!ec) largest = std::max(largest, size);
        }
        EXPECT_LE(largest, 2 * limit + line.size() + 2);
        EXPECT_TRUE(exists(dir_ / "server.older.log"));
        EXPECT_FALSE(utils::detail::rotation_failed());
    }
    ::testing::internal::GetCapturedStderr();
}

// Only the rotation inside a logging call keeps its errors from the caller.
TEST_F(Rotation, ExplicitRotateThrowsWhenTheArchiveDirectoryCannotBeMade) {
    auto logger = make(2);
    write_text(olds(), "a file where the directory belongs");
    logger->write("kept 1\n");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(logger->rotate(), fs::filesystem_error);
    EXPECT_TRUE(lock_is_free());
    logger->write("kept 2\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(log()), "\nkept 1\n\nkept 2\n");
    EXPECT_TRUE(logger->archives().empty());
}

// Every line of `writers` writers ("w<writer> <line>") found in the log and its archives: the
// number of lines that are missing and of those found more than once.
struct WriterCount {
    int missing = 0;
    int doubled = 0;
};
WriterCount count_writer_lines(const std::string& dir, int writers, int lines) {
    std::vector<std::string> files = {dir + "/server.log"};
    for (const auto& name : file_names(dir + "/server.log_olds")) {
        files.push_back(dir + "/server.log_olds/" + name);
    }
    std::vector<std::vector<int>> seen(writers, std::vector<int>(lines, 0));
    for (const auto& file : files) {
        const std::string text = read_file(file);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            int w = -1;
            int n = -1;
            if (std::sscanf(text.substr(at, end - at).c_str(), "w%d %d", &w, &n) == 2 && w >= 0 &&
                w < writers && n >= 0 && n < lines) {
                ++seen[w][n];
            }
            at = end + 1;
        }
    }
    WriterCount count;
    for (const auto& writer : seen) {
        for (int times : writer) {
            if (times == 0) ++count.missing;
            if (times > 1) ++count.doubled;
        }
    }
    return count;
}

// Two writers on one log: every line lands, once, in the log or in an archive, as long as
// the archive keeps every file (a new file never cuts what another writer began in it, and an
// archive never replaces another).
TEST_F(Rotation, SeveralLoggersOnOneLogLoseNoLine) {
    constexpr int writers = 4;
    constexpr int lines = 20000;
    std::vector<std::unique_ptr<Logger>> loggers;
    for (int w = 0; w < writers; ++w) loggers.push_back(make(1000000, 4000));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int n = 0; n < lines; ++n) {
                loggers[w]->write(
                    ("w" + std::to_string(w) + " " + std::to_string(n) + "\n").c_str());
            }
        });
    }
    for (auto& t : threads) t.join();
    loggers.clear();
    const WriterCount count = count_writer_lines(dir_.path(), writers, lines);
    EXPECT_EQ(count.missing, 0);
    EXPECT_EQ(count.doubled, 0);
}

#ifndef _WIN32  // forked writers
TEST_F(Rotation, SeveralProcessesOnOneLogLoseNoLine) {
    constexpr int writers = 4;
    constexpr int lines = 20000;
    // Bounded: a writer that hangs is ended after a minute.
    const std::vector<int> statuses =
        test_support::run_gated_children(writers, [&](int w, const std::function<void()>& gate) {
            Logger logger(dir_.path(), crash_.path(), "server.log", uint64_t{4000}, 1000000, "");
            gate();
            for (int n = 0; n < lines; ++n) {
                logger.write(("w" + std::to_string(w) + " " + std::to_string(n) + "\n").c_str());
            }
        });
    ASSERT_EQ(statuses.size(), static_cast<size_t>(writers));
    for (const int status : statuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const WriterCount count = count_writer_lines(dir_.path(), writers, lines);
    EXPECT_EQ(count.missing, 0);
    EXPECT_EQ(count.doubled, 0);
}
#endif

TEST_F(Rotation, ArchiveDirectoryThatCannotBeMadeIsReportedAndKeepsTheLog) {
    FakeRotationClock clock;
    auto logger = make(2, 10);
    write_text(olds(), "a file where the directory belongs");
    logger->write("kept 1\n");
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(logger->write("kept 2\n"));
    EXPECT_NO_THROW(logger->rotate());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "Failed to rotate log: "), 1) << err;
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(logger->archives().empty());
    fs::remove(olds());
    clock.advance(61);
    logger->write("kept 3\n");  // past the limit, a minute later: now rotated into the archive
    const auto archives = logger->archives();
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(read_file(archives.begin()->second), "\nkept 1\nkept 2\n\nkept 3\n");
}

// The newest archives by the order the logger made them, whatever their names say.
TEST_F(Rotation, ArchivesJustMadeSurviveAClockOrZoneChange) {
    constexpr uint64_t noon = 1717243200;  // 2024-06-01 12:00:00 UTC
    struct Case {
        const char* name;
        const char* zone_before;
        const char* zone_after;
        uint64_t clock_before;
        uint64_t clock_after;
        bool planted;  // three archives of an earlier run named in the future, not made here
    };
    const std::vector<Case> cases = {
        {"zone change to the west", "AAA-10", "BBB+10", noon, noon + 10, false},
        {"clock set back by three hours", "UTC0", "UTC0", noon + 3 * 3600, noon, false},
        {"earlier archives named in the future", "UTC0", "UTC0", noon, noon, true},
    };
    for (const auto& c : cases) {
        TempDir logs;
        const std::string dir = logs / "server.log_olds";
        FakeRotationClock clock(c.clock_before);
        std::unique_ptr<Logger> logger;
        {
            ZoneScope zone(c.zone_before);
            if (c.planted) {
                fs::create_directories(dir);
                for (const char* stamp : {"20991231235957", "20991231235958", "20991231235959"}) {
                    write_text(dir + "/" + stamp + "_server.log", "planted\n");
                }
            }
            logger = std::make_unique<Logger>(logs.path(), crash_.path(), "server.log",
                                              uint64_t{1 << 20}, 3, "");
            for (int i = 0; !c.planted && i < 3; ++i) {
                logger->write("old\n");
                logger->rotate();
            }
        }
        ZoneScope zone(c.zone_after);
        clock.set(c.clock_after);
        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i) {
            const std::string text = "new " + std::to_string(i) + "\n";
            logger->write(text.c_str());
            logger->rotate();
            expected.push_back("\n" + text);
            ASSERT_FALSE(logger->archives().empty()) << c.name;
            EXPECT_EQ(read_file(logger->archives().rbegin()->second), "\n" + text) << c.name;
        }
        std::vector<std::string> kept;
        for (const auto& entry : logger->archives()) kept.push_back(read_file(entry.second));
        EXPECT_EQ(kept, expected) << c.name;
        EXPECT_EQ(file_names(dir).size(), 3u) << c.name;
    }
}

// Only archives that exist are listed, and the cut deletes none for an archive not made.
TEST_F(Rotation, FailedRotationRecordsNoArchiveAndDeletesNone) {
    struct Case {
        const char* name;
        bool reconfigure;  // else the log is removed by an operator and rotated
    };
    const std::vector<Case> cases = {
#ifndef _WIN32  // an open file cannot be removed on Windows
        {"log removed by an operator", false},
#endif
        {"reconfigure to a directory without a log", true},
    };
    for (const Case& c : cases) {
        TempDir logs;
        TempDir other;
        const std::string dir = logs / "server.log_olds";
        Logger logger(logs.path(), crash_.path(), "server.log", uint64_t{1 << 20}, 2, "");
        for (int i = 0; i < 2; ++i) {
            logger.write(("archived " + std::to_string(i) + "\n").c_str());
            logger.rotate();
        }
        logger.write("current\n");
        ::testing::internal::CaptureStderr();
        if (c.reconfigure) {
            logger.reconfigure(other.path(), 1 << 20, 2);
        } else {
            fs::remove(logs / "server.log");
            logger.rotate();
            EXPECT_EQ(logger.archives().size(), 2u) << c.name;
            for (const auto& entry : logger.archives()) EXPECT_TRUE(exists(entry.second)) << c.name;
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(file_names(dir).size(), 2u) << c.name;
    }
}

TEST_F(Rotation, ReconfigureSameDirectoryCutsTheArchiveAtOnce) {
    auto logger = make(5);
    for (int i = 0; i < 5; ++i) {
        logger->write("x\n");
        logger->rotate();
    }
    const auto before = logger->archives();
    logger->reconfigure(dir_.path(), 1 << 20, 2);
    const auto after = logger->archives();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.begin()->second, std::next(before.begin(), 3)->second);
    EXPECT_EQ(file_names(olds()).size(), 2u);
}

TEST_F(Rotation, ReconfigureToNewDirectoryMovesAndAppends) {
    TempDir other;
    auto logger = make(0, 1 << 20, "t");
    logger->write("old content\n");
    logger->reconfigure(other.path(), 1 << 20, 0);
    EXPECT_FALSE(exists(log()));
    EXPECT_EQ(logger->log_dir(), other.path());
    logger->write("new line\n");
    EXPECT_EQ(read_file(other / "server.log"), "t\nold content\nt\nnew line\n");
}

TEST_F(Rotation, ReconfigureRotatesAwayALogAlreadyInTheNewDirectory) {
    TempDir other;
    write_text(other / "server.log", "stranger\n");
    auto logger = make(0);
    logger->write("mine\n");
    logger->reconfigure(other.path(), 1 << 20, 0);
    EXPECT_EQ(read_file(other / "server.older.log"), "stranger\n");
    EXPECT_EQ(read_file(other / "server.log"), "\nmine\n\n");
}

// A log already lying in the new directory is rotated away there while the logger's own file is
// closed too, as it is while the file is open; in an archive it counts as the newest, however
// old the file.
TEST_F(Rotation, ReconfigureKeepsALogOfTheNewDirectoryWhileTheFileIsClosed) {
    struct Case {
        const char* name;
        void (*before)(Logger&);
    };
    const std::vector<Case> cases = {
        {"before the first write", [](Logger&) {}},
        {"after a rotation",
         [](Logger& logger) {
             logger.write("mine\n");
             logger.rotate();
         }},
        {"after a crash save",
         [](Logger& logger) {
             logger.write("mine\n");
             logger.save_crash_log();
         }},
        {"while the file is open", [](Logger& logger) { logger.write("mine\n"); }},
    };
    for (const auto& c : cases) {
        for (const int keep_count : {0, 2}) {
            TempDir logs;
            TempDir crashes;
            TempDir other;
            const std::string olds = other / "server.log_olds";
            if (keep_count > 0) {
                fs::create_directories(olds);
                write_text(olds + "/20240101000000_server.log", "archived 1\n");
                write_text(olds + "/20240102000000_server.log", "archived 2\n");
            }
            write_text(other / "server.log", "stranger\n");
            fs::last_write_time(other / "server.log", std::time(nullptr) - 7 * 86400);
            Logger logger(logs.path(), crashes.path(), "server.log", uint64_t{1 << 20}, keep_count,
                          "");
            c.before(logger);
            ::testing::internal::CaptureStderr();
            logger.reconfigure(other.path(), 1 << 20, keep_count);
            logger.write("next\n");
            ::testing::internal::GetCapturedStderr();
            const std::string where = std::string(c.name) + ", keep " + std::to_string(keep_count);
            if (keep_count == 0) {
                EXPECT_EQ(read_file(other / "server.older.log"), "stranger\n") << where;
            } else {
                const auto archives = logger.archives();
                ASSERT_EQ(archives.size(), 2u) << where;
                EXPECT_EQ(read_file(archives.rbegin()->second), "stranger\n") << where;
                EXPECT_EQ(read_file(archives.begin()->second), "archived 2\n") << where;
            }
            const std::string log = read_file(other / "server.log");
            EXPECT_EQ(log.substr(log.size() - 5), "next\n") << where;
            EXPECT_EQ(log.find("stranger"), std::string::npos) << where;
        }
    }
}

TEST_F(Rotation, ReconfigureToMissingDirectoryReportsAndResumesThere) {
    auto logger = make(0);
    logger->write("before\n");
    const std::string target = dir_ / "later";
    ::testing::internal::CaptureStderr();
    logger->reconfigure(target, 1 << 20, 0);
    logger->write("lost\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("Failed to relocate log file from '" + dir_.path() + "'' to '" + target + "': "),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("cannot open '" + target + "/server.log'\n"), std::string::npos) << err;
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(read_file(log()), "\nbefore\n") << "the old log stays where it was";
    fs::create_directory(target);
    logger->write("after\n");
    EXPECT_EQ(read_file(target + "/server.log"), "\nafter\n");
}

TEST_F(Rotation, ConstructionReadsTheArchiveDirectory) {
    const std::vector<std::string> stamps = {"20240101000000", "20240102000000", "20240103000000",
                                             "20240104000000"};
    for (const auto& stamp : stamps) archive(stamp);
    write_text(olds() + "/notes.txt", "not an archive");
    {
        auto logger = make(2);
        const auto archives = logger->archives();
        ASSERT_EQ(archives.size(), 2u);
        EXPECT_EQ(archives.begin()->first, 20240103000000);
        EXPECT_EQ(file_names(olds()),
                  (std::vector<std::string>{"20240103000000_server.log",
                                            "20240104000000_server.log", "notes.txt"}));
    }
    auto logger = make(0);
    EXPECT_TRUE(logger->archives().empty());
    EXPECT_EQ(file_names(olds()), std::vector<std::string>{"notes.txt"});
}

TEST_F(Rotation, CopyLogsCopiesCurrentBackupAndArchives) {
    auto logger = make(3);
    logger->write("first\n");
    logger->rotate();
    logger->write("current\n");
    write_text(crash_ / "server.bkp.log", "previous run\n");
    TempDir dest;
    const auto copied = logger->copy_logs(dest.path());
    EXPECT_EQ(copied.size(), 3u);
    EXPECT_EQ(read_file(dest / "server.log"), "\ncurrent\n");
    EXPECT_EQ(read_file(dest / "server.bkp.log"), "previous run\n");
    const std::string archived = fs::path(logger->archives().begin()->second).filename().string();
    EXPECT_EQ(read_file(dest / archived), "\nfirst\n");
}

// A destination that is the source itself, by its own name or through a link, is not copied
// over (which would empty it); it is in the result, as it holds the file.
TEST_F(Rotation, CopyLogsIntoItsOwnDirectoriesLeavesTheSourcesWhole) {
    struct Case {
        const char* name;
        std::string (*dest)(const std::string& logs, const std::string& crashes);
    };
    const std::vector<Case> cases = {
        {"the log directory", [](const std::string& logs, const std::string&) { return logs; }},
        {"the crash directory",
         [](const std::string&, const std::string& crashes) { return crashes; }},
        {"the archive directory",
         [](const std::string& logs, const std::string&) { return logs + "/server.log_olds"; }},
        {"a hard link to the log at the destination name",
         [](const std::string& logs, const std::string&) {
             const std::string dest = logs + "/dest";
             fs::create_directory(dest);
             fs::create_hard_link(logs + "/server.log", dest + "/server.log");
             return dest;
         }},
#ifndef _WIN32  // directory links
        {"a link to the log directory",
         [](const std::string& logs, const std::string&) {
             fs::create_directory_symlink(logs, logs + "-link");
             return logs + "-link";
         }},
#endif
    };
    for (const auto& c : cases) {
        TempDir logs;
        TempDir crashes;
        Logger logger(logs.path(), crashes.path(), "server.log", uint64_t{1 << 20}, 2, "");
        logger.write("archived\n");
        logger.rotate();
        logger.write("current log text\n");
        write_text(crashes / "server.bkp.log", "previous run\n");
        const std::string archive = logger.archives().begin()->second;
        const std::string dest = c.dest(logs.path(), crashes.path());
        ::testing::internal::CaptureStderr();
        const auto copied = logger.copy_logs(dest);
        ::testing::internal::GetCapturedStderr();
        boost::system::error_code ec;
        fs::remove(logs.path() + "-link", ec);
        EXPECT_EQ(read_file(logs / "server.log"), "\ncurrent log text\n") << c.name;
        EXPECT_EQ(read_file(crashes / "server.bkp.log"), "previous run\n") << c.name;
        EXPECT_EQ(read_file(archive), "\narchived\n") << c.name;
        EXPECT_EQ(copied.size(), 3u) << c.name;
    }
}

// The log file name is matched as it is written: characters of regular expressions in it are
// plain characters, so archives of earlier runs are recognised and a look-alike is not.
TEST_F(Rotation, LogFileNamesAreMatchedLiterally) {
    struct Case {
        const char* name;
        const char* look_alike;  // matches the name read as a regular expression
    };
    const std::vector<Case> cases = {
        {"app(1).log", "app1.log"},     {"c++.log", "ccxlog"},
        {"trace[1].log", "trace1.log"}, {"server(.log", "server(.log.bak"},
        {"server.log", "serverxlog"},
    };
    for (const auto& c : cases) {
        TempDir logs;
        const std::string dir = logs / (std::string(c.name) + "_olds");
        fs::create_directories(dir);
        for (const char* stamp : {"20240101000000", "20240102000000", "20240103000000"}) {
            write_text(dir + "/" + stamp + "_" + c.name, "earlier run\n");
        }
        const std::string look_alike = dir + "/20240104000000_" + c.look_alike;
        write_text(look_alike, "not an archive\n");
        std::unique_ptr<Logger> logger;
        ASSERT_NO_THROW(logger = std::make_unique<Logger>(logs.path(), crash_.path(), c.name,
                                                          uint64_t{1 << 20}, 2, ""))
            << c.name;
        EXPECT_EQ(logger->archives().size(), 2u) << c.name;
        EXPECT_FALSE(exists(dir + "/20240101000000_" + c.name)) << c.name;
        EXPECT_TRUE(exists(dir + "/20240103000000_" + c.name)) << c.name;
        EXPECT_TRUE(exists(look_alike)) << c.name;
    }
}

TEST_F(Rotation, CopyLogsLeavesOutAMissingBackupWithOneMessage) {
    auto logger = make(0);
    logger->write("current\n");
    TempDir dest;
    ::testing::internal::CaptureStderr();
    const auto copied = logger->copy_logs(dest.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(copied, std::vector<std::string>{dest / "server.log"});
    EXPECT_EQ(err.find("error copying log file " + (crash_ / "server.bkp.log") + ", message:\n"),
              0u)
        << err;
    EXPECT_EQ(err.back(), '\n');
}

#ifndef _WIN32  // symbolic links, FIFOs
// In a directory someone else can write, a link at the archive directory's name would send
// the archives elsewhere and let the keep-count cut delete files there.
TEST_F(Rotation, ArchiveDirectoryThatIsALinkIsNeitherFilledNorCut) {
    TempDir elsewhere;
    const std::vector<std::string> theirs = {"20240101000000_server.log",
                                             "20240102000000_server.log"};
    for (const std::string& name : theirs) write_text(elsewhere / name, "not ours");
    fs::create_directory_symlink(elsewhere.path(), olds());
    auto logger = make(1);
    EXPECT_TRUE(logger->archives().empty());
    logger->write("current\n");
    ::testing::internal::CaptureStderr();
    try {
        logger->rotate();
    } catch (const std::exception&) {
        // Refused; whether it is reported or raised is not the point here.
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_names(elsewhere.path()), theirs);
    EXPECT_EQ(read_file(elsewhere / theirs[0]), "not ours");
    EXPECT_TRUE(fs::is_symlink(olds()));
    EXPECT_EQ(read_file(log()), "\ncurrent\n");
}

struct CopyPlantCase {
    const char* name;
    bool at_destination;  // else at the ".bkp" source
    // Plants something at `path`, given a file `victim` on the same file system.
    void (*plant)(const std::string& path, const std::string& victim);
};

void PrintTo(const CopyPlantCase& c, std::ostream* os) { *os << c.name; }

class CopyLogsPlanted : public Rotation, public ::testing::WithParamInterface<CopyPlantCase> {};

// What stands at a destination name or at the ".bkp" source is neither written through, nor
// read through, nor waited on: that one copy fails with its message, the others are made.
TEST_P(CopyLogsPlanted, IsRefusedAndTheOtherFilesAreCopied) {
    const CopyPlantCase& c = GetParam();
    TempDir dest;
    auto logger = make(0);
    logger->write("current\n");
    const std::string backup = crash_ / "server.bkp.log";
    const std::string victim = c.at_destination ? dest / "victim.txt" : crash_ / "secret.txt";
    write_text(victim, "victim content\n");
    std::string planted;
    std::string refused_source;
    std::string kept_destination;
    if (c.at_destination) {
        write_text(backup, "previous run\n");
        planted = dest / "server.log";
        refused_source = log();
        kept_destination = dest / "server.bkp.log";
    } else {
        planted = backup;
        refused_source = backup;
        kept_destination = dest / "server.log";
    }
    c.plant(planted, victim);
    std::vector<std::string> copied;
    ::testing::internal::CaptureStderr();
    const bool returned =
        returns_without_blocking(planted, [&] { copied = logger->copy_logs(dest.path()); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(returned) << "copy_logs blocked on a FIFO";
    EXPECT_EQ(copied, std::vector<std::string>{kept_destination});
    EXPECT_EQ(err.find("error copying log file " + refused_source + ", message:\n"), 0u) << err;
    EXPECT_EQ(read_file(victim), "victim content\n");
    if (!c.at_destination) {
        EXPECT_FALSE(exists(dest / "server.bkp.log"));
    }
}

void plant_symlink(const std::string& path, const std::string& victim) {
    fs::create_symlink(victim, path);
}
void plant_hard_link(const std::string& path, const std::string& victim) {
    fs::create_hard_link(victim, path);
}
void plant_fifo(const std::string& path, const std::string&) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, CopyLogsPlanted,
    ::testing::Values(CopyPlantCase{"SymbolicLinkAtDestination", true, plant_symlink},
                      CopyPlantCase{"HardLinkAtDestination", true, plant_hard_link},
                      CopyPlantCase{"FifoAtDestination", true, plant_fifo},
                      CopyPlantCase{"SymbolicLinkAsBackup", false, plant_symlink},
                      CopyPlantCase{"HardLinkAsBackup", false, plant_hard_link},
                      CopyPlantCase{"FifoAsBackup", false, plant_fifo}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
