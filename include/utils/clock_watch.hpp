#pragma once

// The clock-jump watcher: a thread that samples the wall clock and, after a backward jump,
// keeps waking the threads that sleep in sleep_until for two seconds. set_thread_name, which
// the watcher's users call too, is declared with the thread priorities.

#include <atomic>
#include <cstdint>
#include <functional>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "utils/export.hpp"
#include "utils/thread_priority.hpp"

namespace utils {

// What a watcher samples and how long it waits between samples. Tests give their own.
struct UTILS_API WatchClock {
    std::function<uint64_t()> now;  // microseconds since the epoch; time_now by default
    // The wait between two samples, in milliseconds.
    uint32_t period_ms = 500;
};

// The stop request of one watcher. The wait between samples ends as soon as it is requested.
class UTILS_API WatcherStop {
public:
    // Requests the stop, and whether it has been requested; from any thread.
    void request();
    bool requested() const { return stop_.load(std::memory_order_acquire); }
    // Waits up to `ms` milliseconds; true when a stop has been requested.
    bool wait_for(uint32_t ms);

private:
    std::atomic<bool> stop_{false};
    boost::mutex mutex_;
    boost::condition_variable condition_;
};

// The body of a watcher thread: names the thread "clock_screwup", calls `on_start` (if set),
// then samples `clock` every period until `stop` is requested. A sample below its predecessor
// runs clock_screwup_recover.
UTILS_API void clock_screwup_thread(const WatchClock& clock, WatcherStop& stop,
                                    boost::condition_variable& wake,
                                    const std::function<void()>& on_start);

// Logs "DETECTED CLOCK SCREWUP\n", notifies every waiter of `wake` without pause until the
// clock has passed t + 2 seconds, logs "CLOCK SCREWUP OVER\n" and notifies once more.
// Keeps one processor busy for the window.
UTILS_API void clock_screwup_recover(uint64_t t, const WatchClock& clock,
                                     boost::condition_variable& wake);

}  // namespace utils
