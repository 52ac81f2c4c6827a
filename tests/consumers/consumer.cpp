// A program with a Boost configuration of its own, built against an installed library: either
// with its own Boost assertion handler (BOOST_ENABLE_ASSERT_HANDLER, the handler below) or
// with NDEBUG and Boost's default, which turns BOOST_ASSERT off.
//
// It prints "library: 1" through the library, then evaluates a false BOOST_ASSERT:
//   with its handler  prints "consumer handler: argc == 2" and ends with status 3
//   with NDEBUG       prints "BOOST_ASSERT did not fire" and ends with status 0

#include <cstdio>
#include <cstdlib>

#include <boost/assert.hpp>

#include <utils/assert.hpp>
#include <utils/format.hpp>
#include <utils/logger.hpp>

#ifdef BOOST_ENABLE_ASSERT_HANDLER
namespace boost {

void assertion_failed(char const* expr, char const*, char const*, long) {
    std::printf("consumer handler: %s\n", expr);
    std::fflush(stdout);
    std::exit(3);
}

void assertion_failed_msg(char const* expr, char const*, char const* function, char const* file,
                          long line) {
    assertion_failed(expr, function, file, line);
}

}  // namespace boost
#endif

int main(int argc, char**) {
    // The library's assertion report is linked in (and so is its own Boost handler).
    UTILS_ASSERT(argc >= 1);
    if (utils::global_logger() != nullptr) return 1;
    std::printf("%s\n", utils::format_text("library: %d", argc).c_str());
    std::fflush(stdout);
    BOOST_ASSERT(argc == 2);
    std::printf("BOOST_ASSERT did not fire\n");
    return 0;
}
