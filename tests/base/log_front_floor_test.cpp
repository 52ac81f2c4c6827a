// The UTILS_LOG_ macros in a translation unit compiled with a floor (tests/CMakeLists.txt
// sets UTILS_LOG_MIN_LEVEL to UTILS_LOG_LEVEL_ERROR for this program).

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "utils/log.hpp"
#include "utils/logger.hpp"

#if UTILS_LOG_MIN_LEVEL != UTILS_LOG_LEVEL_ERROR
#error "this test is compiled with the floor at the error level"
#endif

namespace {

// What the front end hands over.
class RecordingLogger : public utils::Logger {
public:
    RecordingLogger() = default;
    void notify_listeners(utils::LogLevel, const std::string&) override {}
    void write(const char* text) override {
        // write may be called from several logging threads, and the vector needs one writer at a
        // time.
        std::lock_guard<std::mutex> hold(mutex_);
        writes.emplace_back(text);
    }
    void save_crash_log() override {}

    std::vector<std::string> writes;

private:
    std::mutex mutex_;
};

class LogFloor : public ::testing::Test {
protected:
    void SetUp() override {
        utils::set_global_logger(&logger);
        // Everything passes at run time: only the floor removes calls.
        utils::set_log_threshold(utils::log_level_debug);
    }
    // Threshold and global slot outlive the fixture: the slot has to be emptied before the logger
    // member is destroyed.
    void TearDown() override {
        utils::set_log_threshold(utils::log_level_info);
        utils::set_global_logger(nullptr);
    }

    RecordingLogger logger;
};

TEST_F(LogFloor, CallsBelowTheFloorAreRemovedWithTheirArguments) {
    int evaluated = 0;
    // Counts how often a macro's argument is evaluated, and its value also ends up in the logged
    // text.
    auto next = [&] { return ++evaluated; };
    ::testing::internal::CaptureStderr();
    UTILS_LOG_DEBUG("debug %d\n", next());
    UTILS_LOG_DEBUG_QUIET("debug %d\n", next());
    UTILS_LOG_INFO("info %d\n", next());
    UTILS_LOG_INFO_QUIET("info %d\n", next());
    UTILS_LOG_WARNING("warning %d\n", next());
    // A hardware error is logged at the warning level, so the error floor removes it too.
    UTILS_LOG_HARDWARE_ERROR("disk0", "hardware %d", next());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(logger.writes.empty());

    UTILS_LOG_ERROR_QUIET("error %d\n", next());
    UTILS_LOG_ERROR("error %d\n", next());
    // Both error macros ran their argument once; the six calls above never touched the counter.
    EXPECT_EQ(evaluated, 2);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(logger.writes.size(), 2u);
    // The number 1 shows that this was the first evaluation of all.
    EXPECT_NE(logger.writes[0].find("ERROR: error 1\n"), std::string::npos) << logger.writes[0];
    EXPECT_NE(logger.writes[1].find("ERROR: error 2\n"), std::string::npos) << logger.writes[1];
}

TEST_F(LogFloor, DirectCallsAndCriticalStay) {
    ::testing::internal::CaptureStderr();
    // A function call, not a macro, so the floor leaves it in; the run-time threshold of debug
    // then lets it pass.
    utils::log_debug_quiet("direct %d\n", 1);
    // Critical ranks above the error floor, so this macro is kept.
    UTILS_LOG_CRITICAL("critical %d\n", 2);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(logger.writes.size(), 2u);
    EXPECT_NE(logger.writes[0].find("DEBUG: direct 1\n"), std::string::npos) << logger.writes[0];
    EXPECT_NE(logger.writes[1].find("CRITICAL: critical 2\n"), std::string::npos)
        << logger.writes[1];
}

}  // namespace
