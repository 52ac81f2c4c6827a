// Placeholder until the assertion report is complete.
#include "utils/assert.hpp"

#include <cstdio>

#include "utils/platform/platform.hpp"

namespace utils {

void report_assertion_failure(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "ASSERTION FAILED at %s(%i): %s\n", file, line, expression);
    fatal_exit();
}

void fatal_exit() { platform::terminate_process(1); }

}  // namespace utils

namespace boost {
// Boost calls this for a failed BOOST_ASSERT when its handler is enabled; the function name is
// dropped and the line narrowed to int for "%i".
void assertion_failed(char const* expr, char const*, char const* file, long line) {
    utils::report_assertion_failure(expr, file, static_cast<int>(line));
}
// Serves BOOST_ASSERT_MSG; the message, the second argument, is dropped too, so the report carries
// only expression, file and line.
void assertion_failed_msg(char const* expr, char const*, char const*, char const* file, long line) {
    utils::report_assertion_failure(expr, file, static_cast<int>(line));
}
}  // namespace boost
