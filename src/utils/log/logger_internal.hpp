#pragma once

// Test seams of the logger's rotation (log_rotation.cpp).

#include <cstdint>

namespace utils::detail {

// The clock of the log rotation (archive names, the retry of a failed size rotation):
// time_now unless a test sets another. Returns the previous one. Set it only while no other
// thread logs.
using RotationClock = uint64_t (*)();
RotationClock set_rotation_clock(RotationClock clock);

}  // namespace utils::detail
