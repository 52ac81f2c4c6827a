#pragma once

// State the logger's sources share, and the seams of its tests.

namespace utils {
namespace detail {

// Whether the last size-triggered rotation of any logger failed to move its file; while set,
// no logger rotates on size. Takes the global log lock. The reset is for tests.
bool rotation_failed();
void reset_rotation_failed();

// The same flag, for the logger's own code, which holds the global log lock already.
extern bool rotation_failed_locked;

}  // namespace detail
}  // namespace utils
