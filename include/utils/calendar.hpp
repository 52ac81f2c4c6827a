#pragma once

// Calendar days of time values (see time.hpp): validity, the day that holds a time in local
// time or UTC, and the time values at which that day begins and ends. All operations keep no
// changing state and may be called from any thread at the same time.

#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

#include "utils/export.hpp"

namespace utils {

// The date-time 1970-01-01 00:00:00 + `t` microseconds, exact for every value of `t`.
// Throws std::logic_error "Timestamp is out of valid interval!" unless the result lies strictly
// between Boost.DateTime's min_date_time and max_date_time, that is for t >= 253402300799999999
// (9999-12-31 23:59:59.999999).
UTILS_API boost::posix_time::ptime time_to_ptime(uint64_t t);

// True when time_to_ptime(t) succeeds.
UTILS_API bool is_valid_time(uint64_t t);

// The calendar day of `t` in the zone `utc` chooses: its year, month (1..12), day of month, the
// midnight that begins it (`day_start`) and the midnight that begins the next day (`day_end`;
// 23 or 25 hours later on a day on which daylight saving time begins or ends). Each
// destination may be null. Exact for UTC dates from 1990 through 2030: for a later or earlier
// year the day is computed for the same date of 2030 or 1990 (28 February for a 29 February)
// and does not hold `t`.
// Precondition: is_valid_time(t). Otherwise prints "BUG: " and the reason on stdout and reports
// an assertion failure, which ends the process.
UTILS_API void time_to_day(uint64_t t, int32_t* year, int32_t* month, int32_t* day,
                           uint64_t* day_start, uint64_t* day_end, bool utc);

// True when `t` is valid and its UTC day as time_to_day reports it lies in 2000..2030.
UTILS_API bool is_plausible_time(uint64_t t);

// Checks the contract of time_to_day for `t` in local time (the day holds `t`, begins at the
// local midnight of its date, lasts 24, 23 or 25 hours, and is the day of its own start);
// a violation is an assertion failure, which ends the process.
UTILS_API void check_time_to_day(uint64_t t);

// Runs check_time_to_day one microsecond before, one after and one second before the local
// midnight of each of 14,000 days, the first being 1990-01-03.
UTILS_API void check_days();

}  // namespace utils
