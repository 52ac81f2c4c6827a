/*
 * Lists the entries of one directory whose whole name matches a regular expression, keyed by the
 * number in the expression's first group, and deletes files by path. A listing that fails partway
 * is reported and still returns what was gathered before the failure. Removal reports its failures
 * to stderr and goes on.
 */
#include "utils/listing.hpp"

#include "utils/files/listing_internal.hpp"

#include <cstdio>
#include <exception>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "utils/format.hpp"
#include "utils/log.hpp"

namespace utils {

namespace {

// Text that does not parse, such as an empty group or a number beyond 64 bits, gives key 0, so its
// file is still listed.
int64_t key_of(const std::string& digits) {
    std::istringstream in(digits);
    uint64_t value = 0;
    in >> value;
    if (in.fail()) value = 0;
    return static_cast<int64_t>(value);
}

}  // namespace

namespace detail {

Listing ls_compiled(const std::string& directory, const boost::regex& expression,
                    const std::string& pattern, bool report_as_warning) {
    Listing listing;
    try {
        for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            boost::smatch match;
            if (!boost::regex_match(name, match, expression)) continue;
            listing.emplace(key_of(match.str(1)), directory + "/" + name);
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        const std::string message = format_text("ls_regexp('%s', '%s') failed: %s\n",
                                                directory.c_str(), pattern.c_str(), e.what());
        if (report_as_warning) {
            // The message goes in as an argument because a path or pattern may hold percent signs.
            log_warning("%s", message.c_str());
        } else {
            std::fprintf(stderr, "ERROR: %s", message.c_str());
        }
    }
    return listing;
}

}  // namespace detail

Listing ls_regexp(const std::string& directory, const std::string& pattern,
                  bool report_as_warning) {
    // Compiling happens outside the try block of ls_compiled, so a malformed pattern throws to the
    // caller.
    return detail::ls_compiled(directory, boost::regex(pattern), pattern, report_as_warning);
}

void remove_listed_file(const std::string& path) {
    try {
        // A name already missing makes remove return false without throwing, so nothing is
        // printed.
        boost::filesystem::remove(path);
    } catch (const std::exception& e) {
        boost::system::error_code ec;
        if (boost::filesystem::symlink_status(path, ec).type() ==
            boost::filesystem::file_not_found) {
            std::fprintf(stderr, "Removing file failed: file doesn't exist %s, message:\n%s\n",
                         path.c_str(), e.what());
        } else {
            // Still there (held open, not empty, no permission): leave it and go on.
            std::fprintf(stderr, "Removing file failed: %s, message:\n%s\n", path.c_str(),
                         e.what());
        }
    }
}

}  // namespace utils
