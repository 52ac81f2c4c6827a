#pragma once

// Scheduling priority and name of the calling thread.

#include <system_error>

#include "utils/export.hpp"

namespace utils {

// Sets the calling thread's priority: level 0 normal, level 1 idle (for background work).
// Other threads are not affected. A refusal by the system is logged with
// log_warning("cannot change priority for thread ID: (CODE) REASON") and the thread keeps its
// priority; the caller is not told. Any other level is a programming error: assertion report.
UTILS_API void set_thread_priority(int level);

// Names the calling thread for debuggers (cut to the 15 bytes the system allows), then calls
// the global logger's thread-start hook when a global logger exists and has one.
// Do not call with the global log lock held.
UTILS_API void set_thread_name(const char* name);

}  // namespace utils
