#pragma once

// The one way the library turns a system error into text: the platform's text for a C library
// error number, and the category's message for an error code of another kind.

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace utils::detail {

// The system's text for the C library error number `error` ("No such file or directory").
std::string error_text(int error);

// The text of `code`: error_text of its value for a C library error number (the generic
// category), the category's own message otherwise (on Windows the system's message table).
std::string error_text(const std::error_code& code);

// The Boost error code of the C library error number `error`, for a filesystem_error. Its
// message is the C library's text of the number, as error_text gives it; it compares equal
// to the matching boost::system::errc value.
boost::system::error_code errno_code(int error);

}  // namespace utils::detail
