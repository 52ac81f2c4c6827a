#pragma once

// Time values: unsigned 64-bit counts of microseconds since 1970-01-01 00:00:00 UTC. Every
// comparison and division of time values is unsigned. Calendar conversions take `utc`: true for
// UTC, false for the process's local time (daylight saving as the C library decides).
// All operations may be called from any thread at the same time.

#include <cstdint>
#include <string>

#include "utils/export.hpp"

namespace utils {

// The system's wall clock (it follows every change of the clock, backwards too).
UTILS_API uint64_t time_now();

// 00:00:00 of the date in the chosen zone. Out-of-range months and days are normalised as the
// C library's mktime/timegm do (month 13 is January of the next year, day 0 the last day of the
// previous month). A date the C library cannot convert is not detected.
UTILS_API uint64_t ymd_to_time(int year, int month, int day, bool utc);

// Reads `text` as a time value. The whole text must be one of, tried in this order:
//   "0"                                   now
//   "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DDTHH:MM:SS"
//   "YYYYMMDDTHHMMSS", "YYYYMMDD-HHMMSS", "YYYYMMDD_HHMMSS"
//   "DD.MM.YYYY H:M:S" (also with "T"; hours, minutes and seconds of one or two digits)
//   "YYYYMMDD"                            midnight of that day
//   10 digits                             seconds since the epoch
//   16 digits                             microseconds since the epoch
// The calendar forms are read in the zone `utc` chooses; the time of day is added as elapsed
// time since midnight and neither it nor the date is range-checked ("2014-02-30 00:00:00" is
// 2 March 2014). Throws std::runtime_error "cannot parse time, use ISO format YYYY-MM-DD
// HH:MM:SS or UNIX time" for any other text.
UTILS_API uint64_t parse_time(const std::string& text, bool utc);

// Formats the whole seconds of `t` with strftime and `format` (at most 1023 characters).
// "invalid time" for a time after 3000-12-31 23:59:59 UTC or one the C library cannot convert.
UTILS_API std::string format_time(const std::string& format, uint64_t t, bool utc);

// Waits until the absolute time `t`; a time already past returns at once. With a global logger
// it waits on the logger's sleep condition and also returns at the first wake-up before `t`
// (the clock-jump watcher wakes every waiter when the clock goes backwards). A time after the
// year 2255 waits until then.
UTILS_API void sleep_until(uint64_t t);

// Sleeps for `milliseconds`.
UTILS_API void sleep_ms(uint32_t milliseconds);

}  // namespace utils
