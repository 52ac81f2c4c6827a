#include "utils/crash_files.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include <boost/filesystem.hpp>

#include "utils/assert.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"
#include "utils/file_io.hpp"
#include "utils/listing.hpp"
#include "utils/platform/platform.hpp"

#include "utils/files/crash_files_internal.hpp"
#include "utils/files/listing_internal.hpp"

namespace utils {

namespace {

// The name part of these is what crash_name_part gives: every crash file made here is seen by
// the numbering and the clean-up, in this program and in every other one sharing the directory.
// A crash log is a crash file whose name ends in ".log".
const char* const crash_file_pattern = "_crash([0-9][0-9]+)__?[\\-a-z0-9]+\\.(dmp|log)";

// Compiled once: a crash save lists the directory with it every time.
const boost::regex& crash_file_expression() {
    static const boost::regex expression(crash_file_pattern);
    return expression;
}

Listing ls_crash_set(const std::string& dir) {
    return detail::ls_compiled(dir, crash_file_expression(), crash_file_pattern, true);
}

bool is_log(const std::string& path) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".log") == 0;
}

constexpr int64_t largest_number = std::numeric_limits<int32_t>::max();
// Numbers tried by one claim before it gives up (each taken one is skipped).
constexpr int max_claim_attempts = 10000;

// Keys that are not 32-bit crash numbers (leading digits beyond that range, or numbers of 19
// and more digits) are not crash numbers of ours.
Listing valid_numbers(Listing listing) {
    for (auto it = listing.begin(); it != listing.end();) {
        if (it->first < 0 || it->first > largest_number) {
            it = listing.erase(it);
        } else {
            ++it;
        }
    }
    return listing;
}

// Lists the crash logs of `dir` and, once the next number would be 10 or more, removes crash
// sets, fourth-lowest first, until nine crash logs remain. Returns the numbers left.
std::set<int64_t> clean_up(const std::string& dir) {
    // One listing serves both: the crash logs are the crash files ending in ".log".
    Listing all = valid_numbers(ls_crash_set(dir));
    Listing logs;
    for (const auto& entry : all) {
        if (is_log(entry.second)) logs.insert(entry);
    }
    if (!logs.empty() && logs.rbegin()->first + 1 >= 10) {
        while (!all.empty() && logs.size() > 9) {
            const int64_t victim = std::next(logs.begin(), 3)->first;
            auto range = all.equal_range(victim);
            for (auto it = range.first; it != range.second; ++it) {
                try {
                    boost::filesystem::remove_all(it->second);
                } catch (const boost::filesystem::filesystem_error& e) {
                    log_warning("allocate_crash_filename failed to remove %s: %s\n",
                                it->second.c_str(), e.what());
                }
            }
            all.erase(victim);
            logs.erase(victim);
        }
    }
    std::set<int64_t> used;
    for (const auto& entry : logs) used.insert(entry.first);
    return used;
}

// One above the highest number in use, 0 for none. When that is past the largest 32-bit number
// (a high number was planted, or the numbers ran out), the number after the highest one whose
// successor is free, else the lowest free one: the newest crash log stays above the older
// ones of its run, where the clean-up does not reach it first. 0 when every number is taken.
int64_t next_number(const std::set<int64_t>& used) {
    for (auto it = used.rbegin(); it != used.rend(); ++it) {
        if (*it < largest_number && used.count(*it + 1) == 0) return *it + 1;
    }
    return 0;
}

}  // namespace

std::string crash_name_part(const std::string& name) {
    std::string part = file_stem(name);
    auto recognised = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    };
    // After "_crashNN_" the patterns take one more "_" and then these characters only.
    const size_t first = !part.empty() && part[0] == '_' ? 1 : 0;
    if (part.size() > first && std::all_of(part.begin() + first, part.end(), recognised)) {
        return part;
    }
    for (char& c : part) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!recognised(c)) {
            c = '-';
        }
    }
    return part.empty() ? std::string("-") : part;
}

std::string crash_filename(const std::string& dir, const std::string& name, int32_t number) {
    return format_text("%s/_crash%02i_%s", dir.c_str(), number, crash_name_part(name).c_str());
}

std::string allocate_crash_filename(const std::string& dir, const std::string& name) {
    return crash_filename(dir, name, static_cast<int32_t>(next_number(clean_up(dir))));
}

int claim_crash_log(const std::string& dir, const std::string& name, std::string& path) {
    std::set<int64_t> used = clean_up(dir);
    int error = EEXIST;
    for (int attempt = 0; attempt < max_claim_attempts && error == EEXIST; ++attempt) {
        const int64_t number = next_number(used);
        path = crash_filename(dir, name, static_cast<int32_t>(number)) + ".log";
        error = platform::create_new_file(path);
        // Taken since the listing (by another process) or invisible to it: the next one.
        used.insert(number);
    }
    return error;
}

namespace detail {

std::set<int64_t> crash_numbers_after_clean_up(const std::string& dir) { return clean_up(dir); }

int move_to_crash_log(const std::string& dir, const std::string& name, std::set<int64_t> used,
                      const std::string& source, std::string& path) {
    int error = EEXIST;
    for (int attempt = 0; attempt < max_claim_attempts && error == EEXIST; ++attempt) {
        const int64_t number = next_number(used);
        path = crash_filename(dir, name, static_cast<int32_t>(number)) + ".log";
        error = platform::rename_no_replace(source, path);
        used.insert(number);
    }
    return error;
}

}  // namespace detail

std::multimap<int64_t, std::string> ls_crash_files(const std::string& dir) {
    return ls_crash_set(dir);
}

}  // namespace utils
