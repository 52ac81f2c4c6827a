#include "utils/calendar.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "utils/assert.hpp"
#include "utils/time.hpp"

// An assertion whose report names `text` rather than the expression as written.
#define UTILS_CHECK_AS(cond, text) \
    ((cond) ? static_cast<void>(0) : ::utils::report_assertion_failure(text, __FILE__, __LINE__))

namespace utils {

namespace {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

const pt::ptime& epoch() {
    static const pt::ptime value = pt::from_iso_string("19700101T000000");
    return value;
}

// Built at start-up, like the other process-wide constants.
const pt::ptime& epoch_at_startup = epoch();

const pt::ptime& earliest() {
    static const pt::ptime value(boost::date_time::min_date_time);
    return value;
}

const pt::ptime& latest() {
    static const pt::ptime value(boost::date_time::max_date_time);
    return value;
}

// The time value of max_date_time, 9999-12-31 23:59:59.999999: this and every later value
// would wrap or leave the range of the date-time arithmetic.
constexpr uint64_t first_invalid_time = 253402300799999999u;

// The same month and day in `year`; 29 February, which 1990 and 2030 lack, becomes 28 February.
gr::date in_year(const gr::date& d, int year) {
    const auto ymd = d.year_month_day();
    const int day = ymd.month == 2 && ymd.day == 29 ? 28 : static_cast<int>(ymd.day);
    return gr::date(static_cast<gr::date::year_type>(year), ymd.month,
                    static_cast<gr::date::day_type>(day));
}

uint64_t midnight(const gr::date& d, bool utc) {
    const auto ymd = d.year_month_day();
    return ymd_to_time(ymd.year, ymd.month, ymd.day, utc);
}

}  // namespace

pt::ptime time_to_ptime(uint64_t t) {
    // Kept out of the arithmetic's signed 64-bit range before it is formed, so that no large
    // value can wrap into the valid interval.
    if (t >= first_invalid_time) throw std::logic_error("Timestamp is out of valid interval!");
    const pt::ptime result = epoch() + pt::microseconds(static_cast<int64_t>(t));
    if (!(result > earliest() && result < latest())) {
        throw std::logic_error("Timestamp is out of valid interval!");
    }
    return result;
}

bool is_valid_time(uint64_t t) {
    try {
        time_to_ptime(t);
        return true;
    } catch (...) {
        return false;
    }
}

void time_to_day(uint64_t t, int32_t* year, int32_t* month, int32_t* day, uint64_t* day_start,
                 uint64_t* day_end, bool utc) {
    gr::date p, d, n, m;
    try {
        d = time_to_ptime(t).date();
        if (d.year() > 2030) {
            d = in_year(d, 2030);
        } else if (d.year() < 1990) {
            d = in_year(d, 1990);
        }
        p = d - gr::days(1);
        n = d + gr::days(1);
        m = d + gr::days(2);
    } catch (const std::exception& e) {
        std::printf("BUG: %s\n", e.what());
        // The assertion report ends the process without flushing stdio.
        std::fflush(stdout);
        report_assertion_failure("false", __FILE__, __LINE__);
    }

    const uint64_t start_p = midnight(p, utc);
    const uint64_t start_d = midnight(d, utc);
    const uint64_t start_n = midnight(n, utc);
    gr::date chosen;
    uint64_t start = 0, end = 0;
    if (t < start_d) {
        chosen = p;
        start = start_p;
        end = start_d;
    } else if (t < start_n) {
        chosen = d;
        start = start_d;
        end = start_n;
    } else {
        chosen = n;
        start = start_n;
        end = midnight(m, utc);
    }

    const auto ymd = chosen.year_month_day();
    if (year != nullptr) *year = ymd.year;
    if (month != nullptr) *month = ymd.month;
    if (day != nullptr) *day = ymd.day;
    if (day_start != nullptr) *day_start = start;
    if (day_end != nullptr) *day_end = end;
}

bool is_plausible_time(uint64_t t) {
    if (!is_valid_time(t)) return false;
    int32_t year = 0;
    time_to_day(t, &year, nullptr, nullptr, nullptr, nullptr, true);
    return year >= 2000 && year <= 2030;
}

void check_time_to_day(uint64_t t) {
    int32_t year = 0, month = 0, day = 0;
    uint64_t day_start = 0, day_end = 0;
    time_to_day(t, &year, &month, &day, &day_start, &day_end, false);
    UTILS_ASSERT(t >= day_start && t < day_end);
    UTILS_CHECK_AS(day_start == ymd_to_time(year, month, day, false),
                   "day_start == ymd_to_time(year, month, day)");
    const uint64_t length = day_end - day_start;
    if (length != 86400000000u && length != 82800000000u && length != 90000000000u) {
        report_assertion_failure("false", __FILE__, __LINE__);
    }
    int32_t year1 = 0, month1 = 0, day1 = 0;
    uint64_t day_start1 = 0, day_end1 = 0;
    time_to_day(day_start, &year1, &month1, &day1, &day_start1, &day_end1, false);
    UTILS_ASSERT(year1 == year && month1 == month && day1 == day && day_start1 == day_start &&
                 day_end1 == day_end);
}

void check_days() {
    // Where time_to_day is exact: every day checked, and the day before its midnight, must
    // begin in 1990 or later in UTC too, also in zones east of UTC. The first midnight checked
    // is that of 1990-01-03.
    gr::date date(1990, 1, 2);
    for (int i = 0; i < 14000; ++i) {
        date += gr::days(1);
        const uint64_t midnight_time = midnight(date, false);
        check_time_to_day(midnight_time - 1);
        check_time_to_day(midnight_time + 1);
        check_time_to_day(midnight_time - 1000000);
    }
}

}  // namespace utils

#undef UTILS_CHECK_AS
