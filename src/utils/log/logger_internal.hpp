#pragma once

// State the logger's sources share, and the seams of its tests.

#include <cstdint>

namespace utils::detail {

// Whether the last size-triggered rotation of any logger failed to move its file. Takes the
// global log lock. The reset is for tests.
bool rotation_failed();
void reset_rotation_failed();

// The same flag, for the logger's own code, which holds the global log lock already.
extern bool rotation_failed_locked;

// The clock of the log rotation (archive names, the retry of a failed size rotation):
// time_now unless a test sets another. Returns the previous one. Set it only while no other
// thread logs.
using RotationClock = uint64_t (*)();
RotationClock set_rotation_clock(RotationClock clock);

}  // namespace utils::detail
