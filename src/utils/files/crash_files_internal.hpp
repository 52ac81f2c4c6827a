#pragma once

// The crash numbering in two steps, for a caller that moves its own file onto the claim.

#include <cstdint>
#include <set>
#include <string>

namespace utils {
namespace detail {
// claim_crash_log's clean-up of `dir`; the crash numbers left in use.
std::set<int64_t> crash_numbers_after_clean_up(const std::string& dir);
// Renames `source` onto the crash log of the next number free after `used`, never replacing a
// file: claim_crash_log's numbering with `source` itself as the claim (a taken number passes
// to the next). Returns 0 with `path` set to the crash log, or the error number of the failed
// rename with `path` set to the name tried.
int move_to_crash_log(const std::string& dir, const std::string& name, std::set<int64_t> used,
                      const std::string& source, std::string& path);
}  // namespace detail
}  // namespace utils
