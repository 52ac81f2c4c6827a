/*
 * Reads, builds, prints and waits for times held as unsigned microseconds since 1970-01-01 UTC.
 * parse_time recognises a notation by regular expression and builds the value through ymd_to_time,
 * while format_time goes back through the platform's calendar conversion. The utc flag chooses
 * between UTC and local time for calendar fields. sleep_until waits on the global logger's
 * condition when there is a logger, so that another thread can end the sleep early.
 */
#include "utils/time.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>

#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "utils/numbers.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

// The last second the calendar conversions accept: 3000-12-31 23:59:59 UTC.
constexpr int64_t last_convertible_second = 32535215999;

// Built on first use, so it is ready even for code that runs during static initialisation.
const boost::posix_time::ptime& epoch() {
    static const boost::posix_time::ptime value(boost::gregorian::date(1970, 1, 1));
    return value;
}

// Deadlines beyond this second (in the year 2255) wait until it: the thread library counts
// absolute times in signed 64-bit nanoseconds, which end in 2262.
constexpr uint64_t last_deadline_second = 9000000000;

// The accepted notations, compiled once; matching a shared expression is thread-safe.
struct Notations {
    boost::regex iso{R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2}))"};
    boost::regex compact{R"((\d{4})(\d{2})(\d{2})[T\-\_](\d{2})(\d{2})(\d{2}))"};
    boost::regex dotted{R"((\d{2})\.(\d{2})\.(\d{4})[T ](\d{1,2}):(\d{1,2}):(\d{1,2}))"};
    // The three notations of digits alone are 8, 10 and 16 long, and regex_match takes whole texts
    // only, so no text fits two of them.
    boost::regex date{R"((\d{4})(\d{2})(\d{2}))"};
    boost::regex seconds{R"((\d{10}))"};
    boost::regex microseconds{R"((\d{16}))"};
};

const Notations& notations() {
    static const Notations value;
    return value;
}

// The groups hold one to four digits, so atoi can neither fail nor overflow.
int group(const boost::smatch& match, int index) { return std::atoi(match.str(index).c_str()); }

// The clock fields are added to midnight without a range check: 24:00:00 in UTC is the next day's
// midnight.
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
    auto now = boost::posix_time::microsec_clock::universal_time();
    return static_cast<uint64_t>((now - epoch()).total_microseconds());
}

uint64_t ymd_to_time(int year, int month, int day, bool utc) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // A negative value leaves it to the conversion to find out whether daylight saving time
    // applies on that date.
    tm.tm_isdst = -1;
    bool ok = false;
    int64_t seconds = utc ? platform::make_utc_time(tm, ok) : platform::make_local_time(tm, ok);
    return static_cast<uint64_t>(seconds) * 1000000u;
}

// The text "0" stands for the current time. The utc flag affects the calendar notations only, as
// UNIX times are UTC by definition. Text in no known notation throws std::runtime_error.
uint64_t parse_time(const std::string& text, bool utc) {
    if (text == "0") return time_now();
    const Notations& n = notations();
    boost::smatch m;
    if (boost::regex_match(text, m, n.iso))
        return date_and_time(group(m, 1), group(m, 2), group(m, 3), group(m, 4), group(m, 5), group(m, 6), utc);
    if (boost::regex_match(text, m, n.compact))
        return date_and_time(group(m, 1), group(m, 2), group(m, 3), group(m, 4), group(m, 5), group(m, 6), utc);
    // This notation puts the day first, so groups 3, 2 and 1 are year, month and day: 31.12.2024
    // passes 2024, 12, 31.
    if (boost::regex_match(text, m, n.dotted))
        return date_and_time(group(m, 3), group(m, 2), group(m, 1), group(m, 4), group(m, 5), group(m, 6), utc);
    if (boost::regex_match(text, m, n.date)) return ymd_to_time(group(m, 1), group(m, 2), group(m, 3), utc);
    // Ten digits are seconds: 1700000000 becomes 1700000000000000. Even 9999999999 fits 64 bits
    // after scaling.
    if (boost::regex_match(text, m, n.seconds)) return scan_uint64(text) * 1000000u;
    if (boost::regex_match(text, m, n.microseconds)) return scan_uint64(text);
    throw std::runtime_error("cannot parse time, use ISO format YYYY-MM-DD HH:MM:SS or UNIX time");
}

std::string format_time(const std::string& format, uint64_t t, bool utc) {
    const uint64_t seconds = t / 1000000u;
    std::tm tm{};
    // Checked while still unsigned, so a huge value cannot turn negative in the cast below.
    if (seconds > static_cast<uint64_t>(last_convertible_second)) return "invalid time";
    const int64_t s = static_cast<int64_t>(seconds);
    if (!(utc ? platform::utc_time(s, tm) : platform::local_time(s, tm))) return "invalid time";
    char buffer[1024];
    // strftime returns 0 when the text and its terminator do not fit the buffer, and the result is
    // then empty.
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
    // The nanoseconds are a multiple of 1000, so the rounding changes nothing: 123456 microseconds
    // become 123456000, and 123456500 / 1000 is 123456 again.
    const boost::posix_time::ptime deadline = epoch() + boost::posix_time::seconds(static_cast<long>(seconds)) +
                                              boost::posix_time::microseconds((nanoseconds + 500) / 1000);
    Logger* logger = global_logger();
    if (logger == nullptr) {
        boost::this_thread::sleep(deadline);
        return;
    }
    // timed_wait needs the mutex held; it releases it during the wait and takes it again before
    // returning.
    boost::unique_lock<boost::mutex> hold(logger->sleep_mutex());
    // One wait: a wake-up before the deadline (the clock-jump watcher's) ends the sleep.
    logger->sleep_condition().timed_wait(hold, deadline);
}

void sleep_ms(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace utils
