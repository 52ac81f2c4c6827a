#pragma once

// Keeps a cache directory in bounds by deleting its least recently written files.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/export.hpp"

namespace utils {

// The reaper deletes only when the directory holds at least this many bytes (2 GiB) ...
constexpr uint64_t cache_trigger_size = 2147483648ull;
// ... and stops as soon as it holds at most this many (1500 MiB).
constexpr uint64_t cache_target_size = 1500ull * 1048576ull;

// Measures every entry of `directory` (not recursively) and, when the total size reaches
// cache_trigger_size, deletes files oldest last-write time first (equal times in listing
// order) until the total is at most cache_target_size. Returns the final name components of
// the deleted files in the order of deletion; empty for an empty `directory` text.
// Any error (missing or unreadable directory, an entry whose size cannot be read such as a
// sub-directory, a file that cannot be deleted) ends it: it is logged with
// log_warning("CacheReaper: ...") and the names deleted so far are returned. Since everything
// is measured first, an error while measuring deletes nothing. Never throws for such errors.
UTILS_API std::vector<std::string> CacheReaper(const std::string& directory);

}  // namespace utils
