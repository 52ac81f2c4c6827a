#pragma once

// Scheduling priority of the calling thread, in the library's two levels.

#include <system_error>

namespace utils {

// Sets the calling thread's priority: level 0 normal, level 1 idle (for background work).
// Other threads are not affected. A refusal by the system is logged with
// log_warning("cannot change priority for thread ID: (CODE) REASON") and the thread keeps its
// priority; the caller is not told. Any other level is a programming error: assertion report.
void set_thread_priority(int level);

namespace detail {

// The operation that applies a level to the calling thread; returns the system's refusal.
// Tests replace it to simulate a refusal. Change it only while no thread sets priorities.
using ThreadPrioritySetter = std::error_code (*)(int level);
extern ThreadPrioritySetter thread_priority_setter;

}  // namespace detail

}  // namespace utils
