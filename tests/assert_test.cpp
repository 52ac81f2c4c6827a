/*
 * Checks what a failed assertion and fatal_exit leave behind: the text on stderr, the calls made
 * on the global logger and the exit code. The calls under test end the process, so each case runs
 * in a child through run_child and the parent compares the result. Inside the child a
 * ReportingLogger sends a tagged piece of text for each call it gets, so result.report also shows
 * the order of the calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/assert.hpp>

#include "child_run.hpp"
#include "utils/assert.hpp"
#include "utils/file_io.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace {

using test_support::ErrKind;
using test_support::run_child;
using test_support::write_report;

// Reports what the failing process hands to its logger on the report pipe, at once: the process
// ends without returning.
class ReportingLogger : public utils::Logger {
public:
    ReportingLogger() = default;
    void write(const char* text) override { write_report(std::string("write:") + text); }
    void notify_listeners(utils::LogLevel level, const std::string& text) override {
        // The level goes out as its number, so a critical entry starts with "notify2:".
        write_report("notify" + std::to_string(level) + ":" + text);
    }
    void save_crash_log() override { write_report("save\n"); }
};

const std::string day_report =
    "ASSERTION FAILED at src/utils(751): t >= day_start && t < day_end\n";

TEST(AssertionReport, ExactTextAndExitCodeWithoutLogger) {
    const auto result = run_child(
        [] { utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751); });
    EXPECT_EQ(result.err, day_report);
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, LoggerGetsTheReportThenTheCrashSave) {
    const auto result = run_child([] {
        // Static, so the logger stays alive for as long as the child may call it through the
        // global slot.
        static ReportingLogger logger;
        utils::set_global_logger(&logger);
        utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751);
    });
    EXPECT_EQ(result.err, day_report);
    // The order counts: the file gets the report first, then the listeners, and the crash log is
    // saved last, when it can already hold the report.
    EXPECT_EQ(result.report, "write:" + day_report + "notify2:" + day_report + "save\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, RedOnATerminal) {
    const auto result = run_child(
        [] { utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751); },
        ErrKind::terminal);
    EXPECT_EQ(result.err, "\x1b[1;91m" + day_report + "\x1b[0m");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, LongExpressionIsCutWithALineEnd) {
    const auto result = run_child([] {
        static const std::string expression(100000, 'e');
        utils::report_assertion_failure(expression.c_str(), "src/utils", 7);
    });
    const std::string head = "ASSERTION FAILED at src/utils(7): ";
    // The head has 34 characters, so 65500 of the 100000 letters fit before the line end: 34 +
    // 65500 + 1 = 65535.
    ASSERT_EQ(result.err.size(), 65535u);
    EXPECT_EQ(result.err.substr(0, head.size()), head);
    EXPECT_EQ(result.err.substr(head.size(), 65534 - head.size()),
              std::string(65534 - head.size(), 'e'));
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, CheckMacroNamesThisFileRelativeToTheSourceRoot) {
    // The check stands three lines below this one; keep the distance when editing the lambda.
    const int line = __LINE__ + 3;
    const auto result = run_child([] {
        const int two = std::atoi("2");
        UTILS_ASSERT(two + two == 5);
    });
    EXPECT_EQ(result.err, "ASSERTION FAILED at tests/assert_test.cpp(" + std::to_string(line) +
                              "): two + two == 5\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, TrueConditionDoesNothing) {
    const auto result = run_child([] { UTILS_ASSERT(std::atoi("1") == 1); });
    // The condition holds, so the lambda returns and the child ends normally.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(AssertionReport, BoostAssertionsTakeTheSameRoad) {
    const int line = __LINE__ + 3;
    const auto result = run_child([] {
        const int x = std::atoi("3");
        BOOST_ASSERT(x == 2);
    });
    EXPECT_EQ(result.err,
              "ASSERTION FAILED at tests/assert_test.cpp(" + std::to_string(line) + "): x == 2\n");
    EXPECT_EQ(result.exit_code, 1);
    const auto with_message =
        run_child([] { BOOST_ASSERT_MSG(std::atoi("0") == 1, "must be one"); });
    // The line end right after the expression shows that the message "must be one" is not put
    // there.
    EXPECT_NE(with_message.err.find("): std::atoi(\"0\") == 1\n"), std::string::npos)
        << with_message.err;
    EXPECT_EQ(with_message.exit_code, 1);
}

TEST(AssertionReport, LibraryChecksNameTheirSourceRelativeToTheRoot) {
    const auto result = run_child([] { utils::write_exact(stdout, "", 0, "x"); });
    // rfind with position 0 tests for a prefix; the line number after the bracket is left open.
    EXPECT_EQ(result.err.rfind("ASSERTION FAILED at src/utils/file_io.cpp(", 0), 0u) << result.err;
    EXPECT_EQ(result.exit_code, 1);
}

TEST(FatalExit, SavesTheCrashLogAndSkipsExitHandlers) {
    const auto result = run_child([] {
        static ReportingLogger logger;
        utils::set_global_logger(&logger);
        // Would add "atexit" to the report if the exit handlers ran.
        std::atexit([] { write_report("atexit\n"); });
        utils::fatal_exit();
    });
    EXPECT_EQ(result.report, "save\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(FatalExit, WithoutLoggerEndsWithCodeOne) {
    const auto result = run_child([] { utils::fatal_exit(); });
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
