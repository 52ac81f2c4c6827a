/*
 * Keeps a directory within a byte budget: its entries are totalled and ordered by last write time,
 * and once the total reaches cache_trigger_size the oldest are deleted until it is at or below
 * cache_target_size.
 */
#include "utils/cache_reaper.hpp"

#include <ctime>
#include <exception>
#include <map>

#include <boost/filesystem.hpp>

#include "utils/log.hpp"

namespace utils {

namespace {

struct Candidate {
    boost::filesystem::path path;
    uint64_t size;
};

}  // namespace

std::vector<std::string> CacheReaper(const std::string& directory) {
    namespace fs = boost::filesystem;
    std::vector<std::string> deleted;
    if (directory.empty()) return deleted;
    // An error from the filesystem ends the run with a warning, and the names of files deleted
    // before it are still returned.
    try {
        // Oldest first; files with equal times stay in listing order.
        std::multimap<int64_t, Candidate> candidates;
        uint64_t total = 0;
        for (fs::directory_iterator it(directory), end; it != end; ++it) {
            const fs::path& path = it->path();
            const uint64_t size = fs::file_size(path);
            const int64_t written = static_cast<int64_t>(fs::last_write_time(path));
            total += size;
            candidates.emplace(written, Candidate{path, size});
        }
        if (total < cache_trigger_size) return deleted;
        for (auto it = candidates.begin(); it != candidates.end(); it = candidates.erase(it)) {
            total -= it->second.size;
            fs::remove(it->second.path);
            deleted.push_back(it->second.path.filename().string());
            // Tested after a deletion, so a total at the trigger costs at least one file.
            if (total <= cache_target_size) break;
        }
    } catch (const std::exception& e) {
        log_warning("CacheReaper: %s\n", e.what());
    }
    return deleted;
}

}  // namespace utils
