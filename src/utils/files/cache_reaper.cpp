#include "utils/cache_reaper.hpp"

#include <cerrno>
#include <exception>
#include <map>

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

// Size and last-write time (seconds) of the file at `path`, links followed, with one status
// query: a cache directory can hold very many files. Throws fs::filesystem_error, also for
// anything but a regular file.
void measure(const fs::path& path, uint64_t& size, int64_t& written) {
    platform::FileStatus info;
    if (!platform::file_status(path.string(), info)) {
        throw fs::filesystem_error("stat", path, detail::errno_code(errno));
    }
    if (!info.regular) {
        throw fs::filesystem_error(
            "file_size", path,
            boost::system::errc::make_error_code(
                info.directory ? boost::system::errc::is_a_directory
                               : boost::system::errc::operation_not_permitted));
    }
    size = info.size;
    written = info.last_write;
}

}  // namespace

std::vector<std::string> CacheReaper(const std::string& directory) {
    std::vector<std::string> deleted;
    if (directory.empty()) return deleted;
    try {
        // Oldest first; files with equal times stay in listing order.
        std::multimap<int64_t, Candidate> candidates;
        uint64_t total = 0;
        for (fs::directory_iterator it(directory), end; it != end; ++it) {
            const fs::path& path = it->path();
            uint64_t size = 0;
            int64_t written = 0;
            measure(path, size, written);
            total += size;
            candidates.emplace(written, Candidate{path, size});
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
