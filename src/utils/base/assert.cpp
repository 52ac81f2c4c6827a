#include "utils/assert.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/assert.hpp>

#include "utils/base/log_sink_internal.hpp"
#include "utils/log_sink.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"

namespace utils {

void report_assertion_failure(const char* expression, const char* file, int line) {
    const uint64_t t = time_now();
    // A report that does not fit is cut and still ends with a line end.
    char report[65536];
    std::snprintf(report, sizeof report, "ASSERTION FAILED at %s(%i): %s\n", file, line,
                  expression);
    report[sizeof report - 2] = '\n';
    report[sizeof report - 1] = '\0';
    {
        platform::StderrLock hold;
        const bool console = platform::stderr_has_console();
        if (console) platform::set_console_attribute(platform::attr_critical);
        std::fputs(report, stderr);
        if (console) platform::set_console_attribute(platform::attr_reset);
        std::fflush(stderr);
    }
    if (LogSink* logger = detail::global_sink()) {
        logger->write(report);
        logger->flush();
    }
    if (LogSink* logger = detail::global_sink()) {
        const std::string text(report);
        logger->notify_entry(LogEntry{log_level_critical, t, platform::current_thread_id(), text});
    }
    // Without a debugger the trap would end the process before the crash log is saved.
    if (platform::debugger_attached()) platform::debug_break();
    fatal_exit();
}

void fatal_exit() {
    if (LogSink* logger = detail::global_sink()) logger->save_crash_log();
    platform::terminate_process(1);
}

}  // namespace utils

// Boost's handler for the library's own BOOST_ASSERT. The build maps the names below to
// boost::utils_assertion_failed and boost::utils_assertion_failed_msg (src/CMakeLists.txt), so
// that boost::assertion_failed stays free for the programs that use the library. Not exported:
// only the library's objects call it.
#if !defined(BOOST_ENABLE_ASSERT_HANDLER) || !defined(assertion_failed) || \
    !defined(assertion_failed_msg)
#error "the library is compiled with Boost's assertion handler under its own names"
#endif

namespace boost {

void assertion_failed(char const* expr, char const*, char const* file, long line) {
    utils::report_assertion_failure(expr, file, static_cast<int>(line));
}

void assertion_failed_msg(char const* expr, char const*, char const*, char const* file, long line) {
    utils::report_assertion_failure(expr, file, static_cast<int>(line));
}

}  // namespace boost
