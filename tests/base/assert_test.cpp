/*
 * Checks the report of a failed assertion and the way fatal_exit ends the process, with one set of
 * cases for each platform family. Outside Windows every case runs its failing call in a child
 * through run_child, and the loggers send what they are handed through the report pipe, apart from
 * stderr. On Windows the cases that end the process are death tests that match parts of the
 * child's stderr, where StderrLogger also writes. In both sets the tags "write:", "notify" and
 * "save" show which logger calls were made and in what order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/assert.hpp>

#ifndef _WIN32
#include "support/child_run.hpp"
#endif
#include "utils/assert.hpp"
#include "utils/file_io.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"

namespace {

#ifndef _WIN32
using test_support::ErrKind;
using test_support::run_child;
using test_support::write_report;

// Reports what the failing process hands to its logger on the report pipe, at once: the process
// ends without returning.
class ReportingLogger : public utils::Logger {
public:
    ReportingLogger() = default;
    // The tag in front tells this call from the others once all the pieces are joined in
    // result.report.
    void write(const char* text) override { write_report(std::string("write:") + text); }
    void notify_listeners(utils::LogLevel level, const std::string& text) override {
        write_report("notify" + std::to_string(level) + ":" + text);
    }
    void save_crash_log() override { write_report("save\n"); }
};

// The full line for the expression, file and number that most cases pass in: file, number in
// brackets, colon, expression, line end.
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
        // Static, because the global slot refers to the logger until the child ends.
        static ReportingLogger logger;
        utils::set_global_logger(&logger);
        utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751);
    });
    EXPECT_EQ(result.err, day_report);
    // One string checks both content and order: the file is written first, then the listeners hear
    // of it, then the crash log is saved.
    EXPECT_EQ(result.report, "write:" + day_report + "notify2:" + day_report + "save\n");
    EXPECT_EQ(result.exit_code, 1);
}

// Reports the entry its listeners would get: level, whether its time lies within the call,
// whether its thread is the failing one, and the text.
class EntryReportingLogger : public ReportingLogger {
public:
    // Takes the place of the notify_listeners report, so the expected text of the test below has
    // "entry2" where the other logger gives "notify2".
    void notify_entry(const utils::LogEntry& entry) override {
        // The failing thread stores called_at just before the failure, so a correct entry time
        // lies between that value and the present moment.
        const bool in_time = entry.time >= called_at && entry.time <= utils::time_now();
        const bool on_thread = entry.thread_id == utils::platform::current_thread_id();
        write_report("entry" + std::to_string(entry.level) +
                     (in_time ? " in time" : " wrong time") +
                     (on_thread ? " on the failing thread:" : " on another thread:") + entry.text);
    }
    // Static, so the failing thread can set it without a reference to the logger.
    static uint64_t called_at;
};
uint64_t EntryReportingLogger::called_at = 0;

TEST(AssertionReport, ListenersGetACriticalEntryOfTheMomentAndTheFailingThread) {
    const auto result = run_child([] {
        static EntryReportingLogger logger;
        utils::set_global_logger(&logger);
        // The failure happens on a second thread, so an entry that carried the main thread's id
        // would be reported as "on another thread". The join does not return, since the failure
        // ends the whole process.
        std::thread([] {
            EntryReportingLogger::called_at = utils::time_now();
            utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751);
        }).join();
    });
    EXPECT_EQ(result.report, "write:" + day_report +
                                 "entry2 in time on the failing thread:" + day_report + "save\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, RedOnATerminal) {
    const auto result = run_child(
        [] { utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751); },
        ErrKind::terminal);
    // The colour sequence stands before the text and the reset after its line end, so the whole
    // report is red.
    EXPECT_EQ(result.err, "\x1b[1;91m" + day_report + "\x1b[0m");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, LongExpressionIsCutWithALineEnd) {
    const auto result = run_child([] {
        static const std::string expression(100000, 'e');
        utils::report_assertion_failure(expression.c_str(), "src/utils", 7);
    });
    const std::string head = "ASSERTION FAILED at src/utils(7): ";
    // An ASSERT, because the substr calls below rely on this size. The head takes 34 characters,
    // 65500 letters follow and the line end makes 65535.
    ASSERT_EQ(result.err.size(), 65535u);
    EXPECT_EQ(result.err.substr(0, head.size()), head);
    EXPECT_EQ(result.err.substr(head.size(), 65534 - head.size()),
              std::string(65534 - head.size(), 'e'));
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, CheckMacroNamesThisFileRelativeToTheSourceRoot) {
    // The assertion is three lines further down; a line added between them has to be counted here.
    const int line = __LINE__ + 3;
    const auto result = run_child([] {
        // atoi gives a value at run time; 2 + 2 == 5 is then false and the expression is reported
        // as it is written, not with its values.
        const int two = std::atoi("2");
        UTILS_ASSERT(two + two == 5);
    });
    EXPECT_EQ(result.err, "ASSERTION FAILED at tests/base/assert_test.cpp(" + std::to_string(line) +
                              "): two + two == 5\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(AssertionReport, TrueConditionDoesNothing) {
    const auto result = run_child([] { UTILS_ASSERT(std::atoi("1") == 1); });
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(AssertionReport, BoostAssertionsTakeTheSameRoad) {
    const int line = __LINE__ + 3;
    const auto result = run_child([] {
        const int x = std::atoi("3");
        BOOST_ASSERT(x == 2);
    });
    // Same layout as for UTILS_ASSERT, with the place where BOOST_ASSERT is written.
    EXPECT_EQ(result.err, "ASSERTION FAILED at tests/base/assert_test.cpp(" + std::to_string(line) +
                              "): x == 2\n");
    EXPECT_EQ(result.exit_code, 1);
    const auto with_message =
        run_child([] { BOOST_ASSERT_MSG(std::atoi("0") == 1, "must be one"); });
    // The text ends right after the expression, so the message handed to BOOST_ASSERT_MSG is not
    // part of the line.
    EXPECT_NE(with_message.err.find("): std::atoi(\"0\") == 1\n"), std::string::npos)
        << with_message.err;
    EXPECT_EQ(with_message.exit_code, 1);
}

TEST(AssertionReport, LibraryChecksNameTheirSourceRelativeToTheRoot) {
    // A call that fails a check inside the library, so the path in the report is that of the
    // library source and not of this test.
    const auto result = run_child([] { utils::write_exact(stdout, "", 0, "x"); });
    EXPECT_EQ(result.err.rfind("ASSERTION FAILED at src/utils/files/file_io.cpp(", 0), 0u)
        << result.err;
    EXPECT_EQ(result.exit_code, 1);
}

TEST(FatalExit, SavesTheCrashLogAndSkipsExitHandlers) {
    const auto result = run_child([] {
        static ReportingLogger logger;
        utils::set_global_logger(&logger);
        // A handler that ran would add "atexit" to the report, and the exact comparison with
        // "save\n" would fail.
        std::atexit([] { write_report("atexit\n"); });
        utils::fatal_exit();
    });
    EXPECT_EQ(result.report, "save\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(FatalExit, WithoutLoggerEndsWithCodeOne) {
    const auto result = run_child([] { utils::fatal_exit(); });
    // Nothing is printed for a plain fatal exit: there is no assertion text to report.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
}

#else
// Here each case runs as a death test: the child's stderr is all there is to read, so the
// logger below writes what it is handed there, and the console colours are not checked.
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the report pipe: its tagged pieces share stderr with the console text, so a match
// on stderr sees both in the order they were written.
class StderrLogger : public utils::Logger {
public:
    StderrLogger() = default;
    void write(const char* text) override { put(std::string("write:") + text); }
    void notify_listeners(utils::LogLevel level, const std::string& text) override {
        put("notify" + std::to_string(level) + ":" + text);
    }
    void save_crash_log() override { put("save\n"); }

private:
    static void put(const std::string& text) {
        std::fputs(text.c_str(), stderr);
        // Pushes the piece out at once, because the process ends without returning to the caller.
        std::fflush(stderr);
    }
};

const std::string day_report =
    "ASSERTION FAILED at src/utils(751): t >= day_start && t < day_end\n";

TEST(AssertionReportDeathTest, TextAndExitCodeWithoutLogger) {
    EXPECT_EXIT(utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751),
                ::testing::ExitedWithCode(1), AllOf(HasSubstr(day_report), Not(HasSubstr("save"))));
}

TEST(AssertionReportDeathTest, LoggerGetsTheReportThenTheCrashSave) {
    // The untagged report is the console's own copy and comes first; the logger's three calls
    // follow it without a gap, since the match is on one unbroken string.
    EXPECT_EXIT(
        {
            static StderrLogger logger;
            utils::set_global_logger(&logger);
            utils::report_assertion_failure("t >= day_start && t < day_end", "src/utils", 751);
        },
        ::testing::ExitedWithCode(1),
        HasSubstr(day_report + "write:" + day_report + "notify2:" + day_report + "save\n"));
}

TEST(AssertionReportDeathTest, LongExpressionIsCutWithALineEnd) {
    const std::string head = "ASSERTION FAILED at src/utils(7): ";
    // With a head of 34 characters, a run of 65500 letters and a line end has to be there, and a
    // run of 65501 must not, which pins the cut from both sides.
    EXPECT_EXIT(
        {
            static const std::string expression(100000, 'e');
            utils::report_assertion_failure(expression.c_str(), "src/utils", 7);
        },
        ::testing::ExitedWithCode(1),
        AllOf(HasSubstr(head + std::string(65534 - head.size(), 'e') + "\n"),
              Not(HasSubstr(std::string(65535 - head.size(), 'e')))));
}

TEST(AssertionReportDeathTest, CheckMacroNamesThisFileRelativeToTheSourceRoot) {
    // Four lines here, because the opening brace of the statement has a line of its own.
    const int line = __LINE__ + 4;
    EXPECT_EXIT(
        {
            const int two = std::atoi("2");
            UTILS_ASSERT(two + two == 5);
        },
        ::testing::ExitedWithCode(1),
        HasSubstr("ASSERTION FAILED at tests/base/assert_test.cpp(" + std::to_string(line) +
                  "): two + two == 5\n"));
}

// Runs in the test process itself: a report here would end the whole test program.
TEST(AssertionReport, TrueConditionDoesNothing) { UTILS_ASSERT(std::atoi("1") == 1); }

TEST(AssertionReportDeathTest, BoostAssertionsTakeTheSameRoad) {
    const int line = __LINE__ + 4;
    EXPECT_EXIT(
        {
            const int x = std::atoi("3");
            BOOST_ASSERT(x == 2);
        },
        ::testing::ExitedWithCode(1),
        HasSubstr("ASSERTION FAILED at tests/base/assert_test.cpp(" + std::to_string(line) +
                  "): x == 2\n"));
    // The line number is left open; the match starts at the bracket that closes it.
    EXPECT_EXIT(BOOST_ASSERT_MSG(std::atoi("0") == 1, "must be one"), ::testing::ExitedWithCode(1),
                HasSubstr("): std::atoi(\"0\") == 1\n"));
}

TEST(AssertionReportDeathTest, LibraryChecksNameTheirSourceRelativeToTheRoot) {
    EXPECT_EXIT(utils::write_exact(stdout, "", 0, "x"), ::testing::ExitedWithCode(1),
                HasSubstr("ASSERTION FAILED at src/utils/files/file_io.cpp("));
}

TEST(FatalExitDeathTest, SavesTheCrashLogAndSkipsExitHandlers) {
    EXPECT_EXIT(
        {
            static StderrLogger logger;
            utils::set_global_logger(&logger);
            std::atexit([] {
                // Flushed, so that the text would be seen if the handler ran.
                std::fputs("atexit\n", stderr);
                std::fflush(stderr);
            });
            utils::fatal_exit();
        },
        ::testing::ExitedWithCode(1), AllOf(HasSubstr("save\n"), Not(HasSubstr("atexit"))));
}

TEST(FatalExitDeathTest, WithoutLoggerEndsWithCodeOne) {
    EXPECT_EXIT(utils::fatal_exit(), ::testing::ExitedWithCode(1), Not(HasSubstr("save")));
}
#endif

}  // namespace
