/*
 * Offers helpers for wall-clock times, counted in microseconds since 1970 UTC, and for files whose
 * names carry a number. ls_regexp files each matching path under the number captured from its
 * name, so the multimap runs from the lowest number to the highest, and remove_oldest_files
 * deletes from its front. Age is judged by that number, not by the file's modification time.
 */
#pragma once
// Temporary until the time values land.
#include <cstdint>
#include <ctime>
#include <string>
#include <boost/date_time/posix_time/posix_time.hpp>
#include "utils/platform/platform.hpp"
namespace utils {
inline uint64_t time_now() {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return static_cast<uint64_t>((boost::posix_time::microsec_clock::universal_time() - epoch).total_microseconds());
}
inline std::string format_time(const std::string& format, uint64_t t, bool utc) {
    // The microseconds are cut to whole seconds: 1999999 formats as second 1.
    std::tm tm{};
    bool ok = utc ? platform::utc_time(static_cast<int64_t>(t / 1000000), tm)
                  : platform::local_time(static_cast<int64_t>(t / 1000000), tm);
    if (!ok) return "invalid time";
    char buffer[1024];
    size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
    return std::string(buffer, n);
}
}
// Temporary until the directory listing lands.
#include <map>
#include <sstream>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include "utils/format.hpp"
#include "utils/log.hpp"
namespace utils {
using Listing = std::multimap<int64_t, std::string>;
inline Listing ls_regexp(const std::string& dir, const std::string& pattern, bool warn) {
    Listing listing;
    boost::regex re(pattern);
    try {
        for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
            std::string name = it->path().filename().string();
            boost::smatch m;
            // The pattern has to match the whole name, and its first group has to capture the
            // number: log_(\d+)\.txt files log_42.txt under 42.
            if (boost::regex_match(name, m, re)) {
                std::istringstream in(m[1].str());
                uint64_t v = 0;
                in >> v;
                listing.emplace(static_cast<int64_t>(v), dir + "/" + name);
            }
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        std::string msg = format_text("ls_regexp('%s', '%s') failed: %s\n", dir.c_str(), pattern.c_str(), e.what());
        if (warn) log_warning("%s", msg.c_str()); else std::fprintf(stderr, "ERROR: %s", msg.c_str());
    }
    return listing;
}
template <class Map>
void remove_oldest_files(Map listing, int32_t max_count) {
    // Five entries and a max_count of 3 delete the two lowest keys. The listing is a copy, so the
    // caller's keeps its entries.
    while (listing.size() > static_cast<size_t>(max_count)) {
        boost::system::error_code ec;
        boost::filesystem::remove(listing.begin()->second, ec);
        listing.erase(listing.begin());
    }
}
inline std::string file_stem(const std::string& p) {
    auto slash = p.find_last_of("/\\");
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // The dot is sought after the last slash: a.b/log.tar.gz gives log.tar.
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}
}
