#include "utils/crash_files.hpp"

#include <limits>

#include <boost/filesystem.hpp>

#include "utils/assert.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"
#include "utils/file_io.hpp"
#include "utils/listing.hpp"

namespace utils {

namespace {

const char* const crash_log_pattern = "_crash([0-9][0-9]+)__?[\\-a-z0-9]+\\.log";
const char* const crash_file_pattern = "_crash([0-9][0-9]+)__?[\\-a-z0-9]+\\.(dmp|log)";

// Keys that cannot be handed out as a 32-bit crash number (leading digits beyond that range,
// or numbers of 19 and more digits) are not crash numbers of ours.
Listing valid_numbers(Listing listing) {
    for (auto it = listing.begin(); it != listing.end();) {
        if (it->first < 0 || it->first >= std::numeric_limits<int32_t>::max()) {
            it = listing.erase(it);
        } else {
            ++it;
        }
    }
    return listing;
}

}  // namespace

std::string crash_filename(const std::string& dir, const std::string& name, int32_t number) {
    return format_text("%s/_crash%02i_%s", dir.c_str(), number, file_stem(name).c_str());
}

std::string allocate_crash_filename(const std::string& dir, const std::string& name) {
    Listing logs = valid_numbers(ls_regexp(dir, crash_log_pattern, true));
    if (logs.empty()) return crash_filename(dir, name, 0);
    const int64_t next = logs.rbegin()->first + 1;
    if (next < 10) return crash_filename(dir, name, static_cast<int32_t>(next));

    Listing all = valid_numbers(ls_regexp(dir, crash_file_pattern, true));
    while (!all.empty() && logs.size() > 9) {
        const int64_t victim = std::next(logs.begin(), 3)->first;
        auto range = all.equal_range(victim);
        for (auto it = range.first; it != range.second; ++it) {
            try {
                boost::filesystem::remove_all(it->second);
            } catch (const boost::filesystem::filesystem_error& e) {
                log_warning("allocate_crash_filename failed to remove %s: %s\n", it->second.c_str(),
                            e.what());
            }
        }
        all.erase(victim);
        logs.erase(victim);
    }
    const int64_t number = logs.empty() ? 0 : logs.rbegin()->first + 1;
    return crash_filename(dir, name, static_cast<int32_t>(number));
}

std::multimap<int64_t, std::string> ls_crash_files(const std::string& dir) {
    return ls_regexp(dir, crash_file_pattern, true);
}

}  // namespace utils
