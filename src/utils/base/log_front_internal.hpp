#pragma once

// The seams of the log front end's tests.

#include <cstdint>

namespace utils {
namespace detail {

// The clock of the stamped entries and the line assembler: time_now unless a test sets
// another. Returns the previous one. Set it only while no other thread logs.
using LogClock = uint64_t (*)();
LogClock set_log_clock(LogClock clock);

// Empties the repeat filter (records and purge time) and the line assembler's pending text.
void reset_log_front();

}  // namespace detail
}  // namespace utils
