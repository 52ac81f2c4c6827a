/*
 * Starts and stops the process-wide logger through init_logging and shutdown_logging and checks
 * what is left on disk, on stderr and in memory. Each fixture test gets its own log directory and
 * crash directory, plants files of an earlier run where it needs them, starts logging, writes
 * through the global front end and reads the files back. The global logger, the log threshold and
 * UTILS_LOG_LEVEL outlive a single test, so the fixtures put them back in TearDown. Whole program
 * runs are played by forked children, so that the parent keeps no logger of its own. Broken
 * preconditions are checked in a death test.
 */
#include "utils/log_setup.hpp"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/child_run.hpp"
#endif
#include "support/log_test_support.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "support/line_regex.hpp"

namespace fs = boost::filesystem;
using utils::init_logging;
using utils::shutdown_logging;
using namespace utils::testing;

namespace {

// gtest calls TearDown before it destroys the fixture's members, so the logger is gone before its
// two directories are. Without the shutdown the next test's init_logging would keep this test's
// logger.
class Setup : public ::testing::Test {
protected:
    void TearDown() override { shutdown_logging(); }
    TempDir dir_;
    TempDir crash_;
};

TEST_F(Setup, FirstRunCreatesTheLoggerAndTheFileComesWithTheFirstMessage) {
    init_logging(dir_.path(), crash_.path(), "server.log", "srv");
    ASSERT_NE(utils::global_logger(), nullptr);
    EXPECT_TRUE(file_names(dir_.path()).empty());
    EXPECT_TRUE(file_names(crash_.path()).empty());
    utils::log_info_quiet("hello\n");
    const std::string content = read_file(dir_ / "server.log");
    // The tag is empty here, so the line that would hold it is just a newline at the head of the
    // file.
    EXPECT_EQ(content.substr(0, 1), "\n");
    EXPECT_EQ(content.substr(content.size() - 6), "hello\n");
    shutdown_logging();
    EXPECT_EQ(utils::global_logger(), nullptr);
}

TEST_F(Setup, ShutdownReportsWhatTheRepeatFilterStillSuppresses) {
    init_logging(dir_.path(), crash_.path(), "server.log", "srv");
    // The first 100 repeats are written and the other 50 are held back. The summary line ends in
    // the same text, which makes the count 100 + 1 = 101.
    for (int i = 0; i < 150; ++i) utils::log_info_quiet("shutdown tail %d\n", 7);
    shutdown_logging();
    const std::string content = read_file(dir_ / "server.log");
    EXPECT_EQ(count_of(content, "shutdown tail 7\n"), 101);
    // The search starts at size - 2 to step over the newline that ends the file. It finds the
    // newline before the last line, and + 1 gives that line's first character.
    const std::string last = content.substr(content.rfind('\n', content.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(
        last,
        std::regex("\\d{8} \\d\\d:\\d\\d:\\d\\d \\(50 messages suppressed\\) shutdown tail 7\n")))
        << last;
}

TEST_F(Setup, SecondRunKeepsTheBackupAndDeletesTheOlderFile) {
    write_text(dir_ / "server.log", "previous run\n");
    write_text(dir_ / "server.older.log", "rotated out\n");
    write_text(crash_ / "server.bkp.log", "the run before\n");
    init_logging(dir_.path(), crash_.path(), "server.log", "");
    // The log of the previous run takes the place of the older backup, so one backup is kept and
    // "the run before" is gone.
    EXPECT_EQ(read_file(crash_ / "server.bkp.log"), "previous run\n");
    EXPECT_TRUE(file_names(dir_.path()).empty());
}

TEST_F(Setup, BackupAcrossDevicesOverAnOldBackupDeletesThePreviousLog) {
    UTILS_SKIP_ON_WINDOWS(
        "Wine renames across Unix file systems in one call, so the "
        "cross-device path is never taken");
    // On a single file system a plain rename would replace the old backup, and the outcome checked
    // below would not come about.
    if (same_device("/dev/shm", dir_.path())) {
        GTEST_SKIP() << "/dev/shm and the temporary directory are one file system";
    }
    TempDir shm("utils-test", "/dev/shm");
    write_text(dir_ / "server.log", "previous run\n");
    write_text(shm / "server.bkp.log", "the run before\n");
    init_logging(dir_.path(), shm.path(), "server.log", "");
    EXPECT_FALSE(exists(dir_ / "server.log"));
    // Across devices the old backup stays as it was, and the previous log is dropped rather than
    // copied over it.
    EXPECT_EQ(read_file(shm / "server.bkp.log"), "the run before\n");
}

// No options are passed, so the keep count is 0 and an archive found at the start is removed,
// whatever its age.
TEST_F(Setup, ConstructionDeletesArchivesOfAnEarlierConfiguration) {
    fs::create_directories(dir_ / "server.log_olds");
    write_text(dir_ / "server.log_olds/20240101000000_server.log", "x");
    init_logging(dir_.path(), crash_.path(), "server.log", "");
    EXPECT_TRUE(file_names(dir_ / "server.log_olds").empty());
}

TEST_F(Setup, WithoutLogFileNothingIsMovedAndTheBacklogIsUsed) {
    // This file bears the identity's name. It must survive the start, which shows that the
    // identity is not taken for a log file name.
    write_text(dir_ / "relay", "unrelated\n");
    init_logging(dir_.path(), crash_.path(), "", "relay");
    utils::log_info_quiet("in memory\n");
    EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{"relay"});
    utils::save_global_crash_log();
    // With no log file, the crash log gets its name from the identity and its text from memory.
    const std::string saved = read_file(crash_ / "_crash00_relay.log");
    EXPECT_EQ(saved.substr(saved.size() - 10), "in memory\n");
}

TEST_F(Setup, SecondInitKeepsTheFirstLogger) {
    init_logging(dir_.path(), crash_.path(), "server.log", "");
    utils::Logger* first = utils::global_logger();
    init_logging(dir_.path(), crash_.path(), "other.log", "");
    EXPECT_EQ(utils::global_logger(), first);
    // The pointer alone would not prove it, since a new logger could be given the old one's
    // address. The file name shows that the second call's arguments had no effect.
    EXPECT_EQ(first->log_filename(), "server.log");
}

TEST_F(Setup, ShutdownWithoutLoggerDoesNothing) {
    shutdown_logging();
    // The second call shows that a shutdown with no logger leaves nothing behind that would upset
    // a later one. TearDown adds a third.
    shutdown_logging();
    EXPECT_EQ(utils::global_logger(), nullptr);
}

TEST_F(Setup, ShutdownIsPromptAndReleasesTheLock) {
    init_logging(dir_.path(), crash_.path(), "server.log", "");
    utils::log_info_quiet("x\n");
    const auto start = std::chrono::steady_clock::now();
    shutdown_logging();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    ASSERT_TRUE(utils::global_log_lock().try_lock());
    // The lock is shared by the whole process, so a successful try_lock must be undone before
    // TearDown and later tests use logging again.
    utils::global_log_lock().unlock();
}

// Setup with UTILS_LOG_LEVEL under the test's control, unset at the end, and the threshold at
// its default again.
class SetupLevel : public Setup {
protected:
    // Both settings belong to the process and would change the tests that follow. They are put
    // back before the base class shuts logging down.
    void TearDown() override {
        unsetenv("UTILS_LOG_LEVEL");
        utils::set_log_threshold(utils::log_level_info);
        Setup::TearDown();
    }
};

TEST_F(SetupLevel, VariableSetsTheThresholdAndABadValueIsOneWarning) {
    struct Case {
        const char* name;
        const char* value;  // null: unset
        utils::LogLevel threshold;
        // The number of warnings expected on stderr, and again in the log file.
        int warnings;
    };
    // Before each case the threshold is warning, so that "left as it is" shows.
    const std::vector<Case> cases = {
        {"debug", "debug", utils::log_level_debug, 0},
        {"info", "info", utils::log_level_info, 0},
        {"warning", "warning", utils::log_level_warning, 0},
        {"error_in_capitals", "ERROR", utils::log_level_error, 0},
        {"critical_mixed_case", "Critical", utils::log_level_critical, 0},
        {"unset_leaves_it", nullptr, utils::log_level_warning, 0},
        {"empty_leaves_it", "", utils::log_level_warning, 0},
        {"unknown_word", "verbose", utils::log_level_info, 1},
        {"trailing_blank", "debug ", utils::log_level_info, 1},
        {"number", "3", utils::log_level_info, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value != nullptr) {
            setenv("UTILS_LOG_LEVEL", c.value, 1);
        } else {
            unsetenv("UTILS_LOG_LEVEL");
        }
        utils::set_log_threshold(utils::log_level_warning);
        ::testing::internal::CaptureStderr();
        init_logging(dir_.path(), crash_.path(), "server.log", "srv");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(utils::log_threshold(), c.threshold);
        // A null value becomes an empty text here, because building a std::string from a null
        // pointer is undefined.
        const std::string warning = "WARNING: UTILS_LOG_LEVEL '" +
                                    std::string(c.value ? c.value : "") +
                                    "' is none of debug, info, warning, error, critical: the "
                                    "threshold is info\n";
        EXPECT_EQ(count_of(err, warning), c.warnings) << err;
        // The start moves the log of the case before into crash_, so this count covers the present
        // case alone.
        EXPECT_EQ(count_of(read_file(dir_ / "server.log"), warning), c.warnings);
        // Counting the bare variable name also catches a complaint in some other wording, which
        // the count of the exact text would miss.
        EXPECT_EQ(count_of(err, "UTILS_LOG_LEVEL"), c.warnings) << err;
        shutdown_logging();
    }
}

TEST_F(SetupLevel, LongBadValueIsCutInTheWarning) {
    const std::string value(1000, 'v');
    setenv("UTILS_LOG_LEVEL", value.c_str(), 1);
    ::testing::internal::CaptureStderr();
    init_logging(dir_.path(), crash_.path(), "server.log", "srv");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("UTILS_LOG_LEVEL '" + std::string(40, 'v') + "' is none"), std::string::npos)
        << err;
    // In the wording of the test above, the warning has 100 bytes besides the value: 140 with 40
    // characters quoted, 1100 with the full 1000.
    EXPECT_LT(err.size(), 200u);
}

#ifndef _WIN32  // forked children as the program's runs
// Two runs of a program, an hour apart, each writing six lines of 119 bytes into a log of 300
// bytes at most: each run leaves two archives.
TEST_F(Setup, OptionsKeepTheArchivesOfEarlierRuns) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas below capture nothing; the
        // directories come in as arguments.
        void (*start)(const std::string& dir, const std::string& crash);
        size_t archives_after_two_runs;
    };
    const std::vector<Case> cases = {
        {"options",
         [](const std::string& dir, const std::string& crash) {
             utils::LogOptions options;
             options.max_size = 300;
             // Above the four archives that two runs make, so the keep count itself removes none.
             options.keep_count = 5;
             options.tag = "tag";
             init_logging(dir, crash, "server.log", "srv", options);
         },
         4},
        // The four-argument form's logger starts with keep count 0 and deletes the archives.
        {"four_arguments_then_reconfigure",
         [](const std::string& dir, const std::string& crash) {
             init_logging(dir, crash, "server.log", "srv");
             utils::global_logger()->set_tag("tag");
             utils::global_logger()->reconfigure(dir, 300, 5);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir crash;
        // Made and advanced in the parent. Each child is forked with the time reached so far, so
        // the second run starts an hour after the first.
        FakeRotationClock clock;
        for (int run = 0; run < 2; ++run) {
            const auto result = test_support::run_child([&] {
                c.start(dir.path(), crash.path());
                const std::string line(100, 'x');
                // A line is 18 bytes of time stamp, 100 of text and a newline. With the 4 bytes of
                // "tag\n", two lines give 242 and the third gives 361, over 300. Six lines
                // therefore make two archives.
                for (int i = 0; i < 6; ++i) utils::log_info_quiet("%s\n", line.c_str());
                shutdown_logging();
            });
            ASSERT_EQ(result.exit_code, 0) << result.err;
            if (run == 0) {
                // Both ways of starting agree after one run. They part at the second start, where
                // the logger is built anew.
                EXPECT_EQ(file_names(dir / "server.log_olds").size(), 2u);
            }
            clock.advance(3600);
        }
        const auto archives = file_names(dir / "server.log_olds");
        EXPECT_EQ(archives.size(), c.archives_after_two_runs);
        for (const auto& name : archives) {
            // A name is a 14-digit time stamp, then "_", the tag and the log's file name.
            EXPECT_EQ(name.substr(14), "_tagserver.log") << name;
            EXPECT_EQ(read_file(dir / ("server.log_olds/" + name)).substr(0, 4), "tag\n") << name;
        }
        // The earlier run's archives are the first hour's.
        if (c.archives_after_two_runs == 4 && archives.size() == 4) {
            // Ten digits reach down to the hour. The guard above keeps the indexes in range when
            // the count is wrong.
            EXPECT_EQ(archives[0].substr(0, 10), archives[1].substr(0, 10));
            EXPECT_NE(archives[1].substr(0, 10), archives[2].substr(0, 10));
        }
    }
}
#endif

TEST_F(Setup, OptionsSetTheSizeLimitFromTheStart) {
    utils::LogOptions options;
    options.max_size = 300;
    options.tag = "first line";
    init_logging(dir_.path(), crash_.path(), "server.log", "srv", options);
    EXPECT_TRUE(file_names(dir_.path()).empty()) << "nothing is opened before the first line";
    const std::string line(100, 'x');
    for (int i = 0; i < 3; ++i) utils::log_info_quiet("%s\n", line.c_str());
    // keep count 0: rotated into the older file.
    const std::string older = read_file(dir_ / "server.older.log");
    EXPECT_EQ(older.substr(0, 11), "first line\n");
    // The tag line's 11 bytes and two lines of 119 make 249, and the third makes 368, so the file
    // rotates with three lines in it.
    EXPECT_EQ(count_of(older, line), 3);
}

struct PreconditionCase {
    const char* name;
    std::string crashlog_dir, log_filename, identity;
};

// The threadsafe style runs the test program anew for the death test's child, so the child does
// not depend on threads that other tests left in this process.
TEST(SetupPreconditions, ViolationIsAnAssertionReport) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::vector<PreconditionCase> cases = {
        {"empty crash directory", "", "server.log", "srv"},
        {"neither log file nor identity", "/tmp", "", ""},
    };
    for (const auto& c : cases) {
        // Each case breaks one half of the condition. An empty log file name or an empty identity
        // alone is accepted, as the tests above show; both empty is not.
        EXPECT_EXIT(init_logging("/tmp", c.crashlog_dir, c.log_filename, c.identity),
                    ::testing::ExitedWithCode(1),
                    "ASSERTION FAILED at src/utils/log/log_setup.cpp" UTILS_TEST_LINE_RE
                    ": !crashlog_dir.empty\\(\\) "
                    "&& \\(!identity.empty\\(\\) \\|\\| !log_filename.empty\\(\\)\\)")
            << c.name;
    }
}

}  // namespace
