/*
 * Applies a priority level or a name to the calling thread through the platform layer. A refused
 * priority is logged and the thread carries on, while naming a thread also runs the start hook of
 * the global log sink, if there is one.
 */
#include "utils/thread_priority.hpp"

#include <functional>
#include <map>

#include "utils/assert.hpp"
#include "utils/base/error_text.hpp"
#include "utils/base/log_sink_internal.hpp"
#include "utils/log_sink.hpp"
#include "utils/log.hpp"
#include "utils/platform/platform.hpp"
#include "utils/system/thread_priority_internal.hpp"

namespace utils {

namespace detail {
ThreadPrioritySetter thread_priority_setter = &platform::set_current_thread_priority;
}  // namespace detail

void set_thread_priority(int level) {
    // The library's levels and the platform layer's priority classes.
    const std::map<int, int> windows_thread_priorities = {{0, 0}, {1, 1}};
    const auto priority_iter = windows_thread_priorities.find(level);
    // Only levels 0 and 1 have an entry, and the dereference below relies on that.
    UTILS_ASSERT(priority_iter != windows_thread_priorities.end());
    const std::error_code refused = detail::thread_priority_setter(priority_iter->second);
    if (refused) {
        log_warning("cannot change priority for thread %lu: (%lu) %s\n",
                    static_cast<unsigned long>(platform::current_thread_id()),
                    static_cast<unsigned long>(refused.value()),
                    detail::error_text(refused).c_str());
    }
}

void set_thread_name(const char* name) {
    platform::set_current_thread_name(name);
    if (LogSink* logger = detail::global_sink()) {
        // The hook may be unset, and calling an empty std::function would throw
        // std::bad_function_call.
        std::function<void()> hook = logger->thread_start_hook();
        if (hook) hook();
    }
}

}  // namespace utils
