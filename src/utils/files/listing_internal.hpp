#pragma once

// Directory listing with a pattern compiled once by the caller.

#include <cstdint>
#include <map>
#include <string>

#include <boost/regex.hpp>

namespace utils {
namespace detail {
// As utils::Listing: the file names found, by the number each name holds.
using CompiledListing = std::multimap<int64_t, std::string>;
// ls_regexp with `expression` already compiled; `pattern` is its text, for the failure report.
CompiledListing ls_compiled(const std::string& directory, const boost::regex& expression,
                            const std::string& pattern, bool report_as_warning);
}  // namespace detail
}  // namespace utils
