/*
 * Routes C library error numbers to the platform's text and wraps them as Boost codes.
 */
#include "utils/base/error_text.hpp"

#include "utils/platform/platform.hpp"

namespace utils::detail {

std::string error_text(int error) { return platform::error_text(error); }

std::string error_text(const std::error_code& code) {
    // Categories compare by address, so a system_category code takes message() even when its value
    // is an errno number.
    if (code.category() == std::generic_category()) return error_text(code.value());
    return code.message();
}

boost::system::error_code errno_code(int error) {
    return {error, boost::system::generic_category()};
}

}  // namespace utils::detail
