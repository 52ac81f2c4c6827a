#pragma once

// Directory listing by pattern: the entries of one directory whose names match a regular
// expression, ordered by a number the expression captures. Neither operation takes a lock.

#include <cstdint>
#include <map>
#include <string>

#include "utils/assert.hpp"
#include "utils/export.hpp"

namespace utils {

// Key: the number taken from the file name; value: directory + "/" + file name. Keys ascend;
// equal keys keep the order in which the directory delivered them.
using Listing = std::multimap<int64_t, std::string>;

// Lists the entries of `directory` (files, directories and others alike, not recursive) whose
// whole name matches `pattern` (Perl syntax), keyed by capture group 1 read as an unsigned
// decimal number (0 when the group holds none). A file-system failure stops the listing, which
// then returns what it has gathered, and is reported once as "ls_regexp('%s', '%s') failed:
// %s\n": through log_warning when `report_as_warning` is set, else on stderr after "ERROR: ".
// A pattern that does not compile throws boost::regex_error.
UTILS_API Listing ls_regexp(const std::string& directory, const std::string& pattern,
                            bool report_as_warning);

// Removes the file or empty directory at `path`; a removal that fails is reported on stderr.
UTILS_API void remove_listed_file(const std::string& path);

// Deletes the files of the lowest keys until at most `max_size` (>= 0, else an assertion
// report) entries remain. Works on any ordered map or multimap from a 64-bit key to a path, and
// on a vector of such pairs in the order to delete; the caller's listing is not changed. A file
// that cannot be removed is reported on stderr and skipped, so every call ends.
template <class OrderedMap>
void remove_oldest_files(OrderedMap listing, int max_size) {
    UTILS_ASSERT(max_size >= 0);
    while (listing.size() > static_cast<size_t>(max_size)) {
        remove_listed_file(listing.begin()->second);
        listing.erase(listing.begin());
    }
}

}  // namespace utils
