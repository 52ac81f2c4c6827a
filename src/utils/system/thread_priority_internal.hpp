#pragma once

// The operation behind set_thread_priority, replaceable by tests.

#include <system_error>

namespace utils {
namespace detail {

// The operation that applies a level to the calling thread; returns the system's refusal.
// Tests replace it to simulate a refusal. Change it only while no thread sets priorities.
using ThreadPrioritySetter = std::error_code (*)(int level);
extern ThreadPrioritySetter thread_priority_setter;

}  // namespace detail
}  // namespace utils
