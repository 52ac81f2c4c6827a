#include "utils/assert.hpp"

#include <cstdio>
#include <cstdlib>

#include "utils/base/log_sink_internal.hpp"
#include "utils/log_sink.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

void report_assertion_failure(const char* expression, const char* file, int line) {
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
    if (LogSink* logger = detail::global_sink())
        logger->notify_listeners(log_level_critical, report);
    // Without a debugger the trap would end the process before the crash log is saved.
    if (platform::debugger_attached()) platform::debug_break();
    fatal_exit();
}

void fatal_exit() {
    if (LogSink* logger = detail::global_sink()) logger->save_crash_log();
    platform::terminate_process(1);
}

}  // namespace utils

namespace boost {

UTILS_API void assertion_failed(char const* expr, char const*, char const* file, long line) {
    utils::report_assertion_failure(expr, file, static_cast<int>(line));
}

UTILS_API void assertion_failed_msg(char const* expr, char const*, char const*, char const* file,
                                    long line) {
    utils::report_assertion_failure(expr, file, static_cast<int>(line));
}

}  // namespace boost
