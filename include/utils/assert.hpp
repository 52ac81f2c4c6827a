#pragma once

// The assertion report that ends the process, and UTILS_ASSERT, the internal check that leads
// to it.

#include "utils/export.hpp"

namespace utils {

// Reports a violated internal check: "ASSERTION FAILED at FILE(LINE): EXPRESSION\n" in red on
// stderr, then to the global logger's file and listeners, a debug break when a debugger is
// attached, and fatal_exit(). Never returns. Safe to call from any thread.
[[noreturn]] UTILS_API void report_assertion_failure(const char* expression, const char* file,
                                                     int line);

// Asks the global logger (if any) to save its crash log, then ends the process with exit code 1
// without running atexit handlers or flushing stdio. Never returns.
[[noreturn]] UTILS_API void fatal_exit();

}  // namespace utils

// Checks an internal condition; a false condition is reported by report_assertion_failure.
// The condition is evaluated in every build type.
#define UTILS_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::utils::report_assertion_failure(#cond, __FILE__, __LINE__))
