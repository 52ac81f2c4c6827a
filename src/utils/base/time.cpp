#include "utils/time.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "utils/base/log_sink_internal.hpp"
#include "utils/log_sink.hpp"
#include "utils/numbers.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

// The last second the calendar conversions accept: 3000-12-31 23:59:59 UTC.
constexpr int64_t last_convertible_second = 32535215999;

const boost::posix_time::ptime& epoch() {
    static const boost::posix_time::ptime value(boost::gregorian::date(1970, 1, 1));
    return value;
}

// Deadlines beyond this second (in the year 2255) wait until it: the thread library counts
// absolute times in signed 64-bit nanoseconds, which end in 2262, and a 32-bit time_t ends
// in 2038.
constexpr uint64_t last_deadline_second =
    std::min<uint64_t>(9000000000, static_cast<uint64_t>(std::numeric_limits<time_t>::max()) - 1);

// The notations are matched by hand, whole text only, exactly as these expressions match with
// Boost.Regex's Perl syntax (\d being an ASCII digit):
//   1 (\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})
//   2 (\d{4})(\d{2})(\d{2})[T\-\_](\d{2})(\d{2})(\d{2})
//   3 (\d{2})\.(\d{2})\.(\d{4})[T ](\d{1,2}):(\d{1,2}):(\d{1,2})
//   4 (\d{4})(\d{2})(\d{2})
//   5 (\d{10})
//   6 (\d{16})
// A regular-expression engine costs several times the C library's strptime on these texts.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(const std::string& text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
        if (!is_digit(text[i])) return false;
    }
    return true;
}

// The decimal value of `count` digits at `from` (what atoi gives for them).
int number_at(const std::string& text, size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool match_iso(const std::string& t, Fields& f) {
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') ||
        t[13] != ':' || t[16] != ':')
        return false;
    if (!all_digits(t, 0, 4) || !all_digits(t, 5, 2) || !all_digits(t, 8, 2) ||
        !all_digits(t, 11, 2) || !all_digits(t, 14, 2) || !all_digits(t, 17, 2))
        return false;
    f = {number_at(t, 0, 4),  number_at(t, 5, 2),  number_at(t, 8, 2),
         number_at(t, 11, 2), number_at(t, 14, 2), number_at(t, 17, 2)};
    return true;
}

bool match_compact(const std::string& t, Fields& f) {
    if (t.size() != 15 || (t[8] != 'T' && t[8] != '-' && t[8] != '_')) return false;
    if (!all_digits(t, 0, 8) || !all_digits(t, 9, 6)) return false;
    f = {number_at(t, 0, 4), number_at(t, 4, 2),  number_at(t, 6, 2),
         number_at(t, 9, 2), number_at(t, 11, 2), number_at(t, 13, 2)};
    return true;
}

// One or two digits at `pos`, advancing it; false when there is none.
bool short_number(const std::string& t, size_t& pos, int& value) {
    size_t count = 0;
    while (count < 2 && pos + count < t.size() && is_digit(t[pos + count])) ++count;
    if (count == 0) return false;
    value = number_at(t, pos, count);
    pos += count;
    return true;
}

bool match_dotted(const std::string& t, Fields& f) {
    if (t.size() < 16 || t[2] != '.' || t[5] != '.' || (t[10] != 'T' && t[10] != ' ')) return false;
    if (!all_digits(t, 0, 2) || !all_digits(t, 3, 2) || !all_digits(t, 6, 4)) return false;
    size_t pos = 11;
    if (!short_number(t, pos, f.hour) || pos >= t.size() || t[pos++] != ':') return false;
    if (!short_number(t, pos, f.minute) || pos >= t.size() || t[pos++] != ':') return false;
    if (!short_number(t, pos, f.second) || pos != t.size()) return false;
    f.day = number_at(t, 0, 2);
    f.month = number_at(t, 3, 2);
    f.year = number_at(t, 6, 4);
    return true;
}

bool digits_only(const std::string& t, size_t length) {
    return t.size() == length && all_digits(t, 0, length);
}

uint64_t date_and_time(int year, int month, int day, int hour, int minute, int second, bool utc) {
    // Hours and minutes are scaled in 32-bit arithmetic, then to microseconds in 64-bit.
    uint64_t t = ymd_to_time(year, month, day, utc);
    t += static_cast<uint64_t>(static_cast<int64_t>(hour * 3600)) * 1000000u;
    t += static_cast<uint64_t>(static_cast<int64_t>(minute * 60)) * 1000000u;
    t += static_cast<uint64_t>(static_cast<int64_t>(second)) * 1000000u;
    return t;
}

}  // namespace

uint64_t time_now() {
    // The system clock counts from the epoch in UTC already; Boost's microsecond clock would
    // split it into calendar fields (under the C library's time-zone lock) and join them again.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

uint64_t ymd_to_time(int year, int month, int day, bool utc) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    bool ok = false;
    int64_t seconds = utc ? platform::make_utc_time(tm, ok) : platform::make_local_time(tm, ok);
    return static_cast<uint64_t>(seconds) * 1000000u;
}

uint64_t parse_time(const std::string& text, bool utc) {
    if (text == "0") return time_now();
    Fields f;
    if (match_iso(text, f) || match_compact(text, f) || match_dotted(text, f))
        return date_and_time(f.year, f.month, f.day, f.hour, f.minute, f.second, utc);
    if (digits_only(text, 8))
        return ymd_to_time(number_at(text, 0, 4), number_at(text, 4, 2), number_at(text, 6, 2),
                           utc);
    if (digits_only(text, 10)) return scan_uint64(text) * 1000000u;
    if (digits_only(text, 16)) return scan_uint64(text);
    throw std::runtime_error("cannot parse time, use ISO format YYYY-MM-DD HH:MM:SS or UNIX time");
}

std::string format_time(const std::string& format, uint64_t t, bool utc) {
    const uint64_t seconds = t / 1000000u;
    std::tm tm{};
    if (seconds > static_cast<uint64_t>(last_convertible_second)) return "invalid time";
    const int64_t s = static_cast<int64_t>(seconds);
    if (!(utc ? platform::utc_time(s, tm) : platform::local_time(s, tm))) return "invalid time";
    char buffer[1024];
    size_t length = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
    return std::string(buffer, length);
}

void sleep_until(uint64_t t) {
    uint64_t seconds = t / 1000000u;
    uint64_t nanoseconds = (t % 1000000u) * 1000u;
    if (seconds > last_deadline_second) {
        seconds = last_deadline_second;
        nanoseconds = 0;
    }
    const boost::posix_time::ptime deadline =
        epoch() + boost::posix_time::seconds(static_cast<int64_t>(seconds)) +
        boost::posix_time::microseconds((nanoseconds + 500) / 1000);
    LogSink* logger = detail::global_sink();
    if (logger == nullptr) {
        boost::this_thread::sleep(deadline);
        return;
    }
    boost::unique_lock<boost::mutex> hold(logger->sleep_mutex());
    // One wait: a wake-up before the deadline (the clock-jump watcher's) ends the sleep.
    logger->sleep_condition().timed_wait(hold, deadline);
}

void sleep_ms(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace utils
