#include "utils/log_setup.hpp"

#include <regex>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/log_test_support.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "support/line_regex.hpp"

namespace fs = boost::filesystem;
using utils::init_logging;
using utils::shutdown_logging;
using namespace utils::testing;

namespace {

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
    EXPECT_EQ(content.substr(0, 1), "\n");
    EXPECT_EQ(content.substr(content.size() - 6), "hello\n");
    shutdown_logging();
    EXPECT_EQ(utils::global_logger(), nullptr);
}

TEST_F(Setup, ShutdownReportsWhatTheRepeatFilterStillSuppresses) {
    init_logging(dir_.path(), crash_.path(), "server.log", "srv");
    for (int i = 0; i < 150; ++i) utils::log_info_quiet("shutdown tail %d\n", 7);
    shutdown_logging();
    const std::string content = read_file(dir_ / "server.log");
    EXPECT_EQ(count_of(content, "shutdown tail 7\n"), 101);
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
    EXPECT_EQ(read_file(crash_ / "server.bkp.log"), "previous run\n");
    EXPECT_TRUE(file_names(dir_.path()).empty());
}

TEST_F(Setup, BackupAcrossDevicesOverAnOldBackupDeletesThePreviousLog) {
    UTILS_SKIP_ON_WINDOWS(
        "Wine renames across Unix file systems in one call, so the "
        "cross-device path is never taken");
    if (same_device("/dev/shm", dir_.path())) {
        GTEST_SKIP() << "/dev/shm and the temporary directory are one file system";
    }
    TempDir shm("utils-test", "/dev/shm");
    write_text(dir_ / "server.log", "previous run\n");
    write_text(shm / "server.bkp.log", "the run before\n");
    init_logging(dir_.path(), shm.path(), "server.log", "");
    EXPECT_FALSE(exists(dir_ / "server.log"));
    EXPECT_EQ(read_file(shm / "server.bkp.log"), "the run before\n");
}

TEST_F(Setup, ConstructionDeletesArchivesOfAnEarlierConfiguration) {
    fs::create_directories(dir_ / "server.log_olds");
    write_text(dir_ / "server.log_olds/20240101000000_server.log", "x");
    init_logging(dir_.path(), crash_.path(), "server.log", "");
    EXPECT_TRUE(file_names(dir_ / "server.log_olds").empty());
}

TEST_F(Setup, WithoutLogFileNothingIsMovedAndTheBacklogIsUsed) {
    write_text(dir_ / "relay", "unrelated\n");
    init_logging(dir_.path(), crash_.path(), "", "relay");
    utils::log_info_quiet("in memory\n");
    EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{"relay"});
    utils::save_global_crash_log();
    const std::string saved = read_file(crash_ / "_crash00_relay.log");
    EXPECT_EQ(saved.substr(saved.size() - 10), "in memory\n");
}

TEST_F(Setup, SecondInitKeepsTheFirstLogger) {
    init_logging(dir_.path(), crash_.path(), "server.log", "");
    utils::Logger* first = utils::global_logger();
    init_logging(dir_.path(), crash_.path(), "other.log", "");
    EXPECT_EQ(utils::global_logger(), first);
    EXPECT_EQ(first->log_filename(), "server.log");
}

TEST_F(Setup, ShutdownWithoutLoggerDoesNothing) {
    shutdown_logging();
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
    utils::global_log_lock().unlock();
}

struct PreconditionCase {
    const char* name;
    std::string crashlog_dir, log_filename, identity;
};

TEST(SetupPreconditions, ViolationIsAnAssertionReport) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::vector<PreconditionCase> cases = {
        {"empty crash directory", "", "server.log", "srv"},
        {"neither log file nor identity", "/tmp", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(init_logging("/tmp", c.crashlog_dir, c.log_filename, c.identity),
                    ::testing::ExitedWithCode(1),
                    "ASSERTION FAILED at src/utils/log/log_setup.cpp" UTILS_TEST_LINE_RE
                    ": !crashlog_dir.empty\\(\\) "
                    "&& \\(!identity.empty\\(\\) \\|\\| !log_filename.empty\\(\\)\\)")
            << c.name;
    }
}

}  // namespace
