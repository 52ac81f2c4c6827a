#pragma once

// Directory listing with a pattern compiled once by the caller.

#include <string>

#include <boost/regex.hpp>

#include "utils/listing.hpp"

namespace utils {
namespace detail {
// ls_regexp with `expression` already compiled; `pattern` is its text, for the failure report.
Listing ls_compiled(const std::string& directory, const boost::regex& expression,
                    const std::string& pattern, bool report_as_warning);
}  // namespace detail
}  // namespace utils
