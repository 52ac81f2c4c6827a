#include "utils/cache_reaper.hpp"

#include <cerrno>
#include <exception>
#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "utils/base/error_text.hpp"
#include "utils/log.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

namespace fs = boost::filesystem;

struct Candidate {
    fs::path path;
    uint64_t size;
};

// The entry at `path` itself, a link not followed, with one status query: a cache directory
// can hold very many files. Throws fs::filesystem_error.
platform::EntryStatus measure(const fs::path& path) {
    platform::EntryStatus status;
    if (!platform::entry_status(path.string(), status)) {
        throw fs::filesystem_error("stat", path, detail::errno_code(errno));
    }
    return status;
}

}  // namespace

std::vector<std::string> CacheReaper(const std::string& directory) {
    std::vector<std::string> deleted;
    if (directory.empty()) return deleted;
    try {
        // Oldest first; files with equal times stay in listing order.
        std::multimap<int64_t, Candidate> candidates;
        uint64_t total = 0;
        // Anything but a regular file (a directory, a link, a FIFO) is left alone: neither
        // followed nor counted nor deleted.
        size_t skipped = 0;
        fs::path first_skipped;
        for (fs::directory_iterator it(directory), end; it != end; ++it) {
            const fs::path& path = it->path();
            const platform::EntryStatus status = measure(path);
            if (!status.regular) {
                if (skipped++ == 0) first_skipped = path;
                continue;
            }
            total += status.size;
            candidates.emplace(status.written, Candidate{path, status.size});
        }
        if (skipped > 0) {
            log_warning(
                "CacheReaper: %s entries that are not regular files left alone, such as "
                "'%s'\n",
                std::to_string(skipped).c_str(), first_skipped.string().c_str());
        }
        if (total < cache_trigger_size) return deleted;
        for (auto it = candidates.begin(); it != candidates.end(); it = candidates.erase(it)) {
            total -= it->second.size;
            fs::remove(it->second.path);
            deleted.push_back(it->second.path.filename().string());
            if (total <= cache_target_size) break;
        }
    } catch (const std::exception& e) {
        log_warning("CacheReaper: %s\n", e.what());
    }
    return deleted;
}

}  // namespace utils
