#pragma once

// The repeat filter's algorithm as it is specified, kept plain: an ordered map from key to the
// full record, and a purge that walks the whole map. The tests hold the library's filter to it.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace test_support {

class RepeatReference {
public:
    // -2 drop, -1 or 0 show, N > 0 show with a note of N suppressed.
    int check(uint32_t key, uint64_t now) {
        if (purge_time_ + minute < now) {
            purge_time_ = now;
            for (auto it = records_.begin(); it != records_.end();) {
                const Record& r = it->second;
                if (std::max(r.window_start, r.suppress_since) + 2 * hour < now) {
                    it = records_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        Record& r = records_[key];
        if (r.suppress_since == 0) {
            r.count = bump(r.count);
            if (r.count > 100) {
                r.suppress_since = now;
                r.suppress_count = 0;
                r.pending = 1;
                r.last_shown = now;
                return -2;
            }
            if (r.window_start + hour < now) {
                r.window_start = now;
                r.count = 1;
            }
            return -1;
        }
        r.suppress_count = bump(r.suppress_count);
        const int32_t k = r.suppress_count;
        if (r.suppress_since + hour < now) {
            r.suppress_count = 0;
            if (k <= 100) {
                r.suppress_since = 0;
                r.last_shown = 0;
                r.window_start = now;
                r.count = 1;
                return -1;
            }
            r.suppress_since = now;
        }
        if (r.last_shown + minute < now) {
            const int32_t shown = r.pending;
            r.last_shown = now;
            r.pending = 0;
            return shown;
        }
        r.pending = bump(r.pending);
        return -2;
    }

    size_t records() const { return records_.size(); }

    // A key in suppression with messages dropped since the last one shown.
    struct Suppressed {
        uint32_t key;
        int32_t pending;
        uint64_t last_shown;
    };
    // Every such key, in the order of the keys.
    std::vector<Suppressed> suppressed() const {
        std::vector<Suppressed> out;
        for (const auto& [key, r] : records_) {
            if (r.suppress_since != 0 && r.pending > 0)
                out.push_back({key, r.pending, r.last_shown});
        }
        return out;
    }

private:
    static constexpr uint64_t minute = 60000000;
    static constexpr uint64_t hour = 60 * minute;

    struct Record {
        uint64_t window_start = 0;
        int32_t count = 0;
        uint64_t suppress_since = 0;
        int32_t suppress_count = 0;
        int32_t pending = 0;
        uint64_t last_shown = 0;
    };

    // Counts stop at the largest value, as the library's do.
    static int32_t bump(int32_t n) { return n == std::numeric_limits<int32_t>::max() ? n : n + 1; }

    std::map<uint32_t, Record> records_;
    uint64_t purge_time_ = 0;
};

}  // namespace test_support
