/*
 * Watches the clock for backward jumps and wakes the threads waiting on a condition when one
 * happens. clock_screwup_thread compares successive readings, hands a drop to
 * clock_screwup_recover and pauses in WatcherStop::wait_for, which a stop request cuts short. The
 * configured clock is shared by the process and guarded by one mutex.
 */
#include "utils/clock_watch.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>

#include "utils/base/crash_hooks.hpp"
#include "utils/log.hpp"
#include "utils/platform/platform.hpp"
#include "utils/time.hpp"
#include "utils/time/clock_watch_internal.hpp"

namespace utils {

namespace {

constexpr uint64_t recovery_window_us = 2000000;

boost::mutex& watch_clock_mutex() {
    static boost::mutex mutex;
    return mutex;
}

WatchClock& configured_watch_clock() {
    static WatchClock clock = detail::default_watch_clock();
    return clock;
}

}  // namespace

void WatcherStop::request() {
    {
        boost::lock_guard<boost::mutex> hold(mutex_);
        // Set under the mutex so that the notification cannot fall between a waiter's check of the
        // flag and its wait, where it would be lost.
        stop_.store(true, std::memory_order_release);
    }
    condition_.notify_all();
}

bool WatcherStop::wait_for(uint32_t ms) {
    boost::unique_lock<boost::mutex> hold(mutex_);
    // One absolute deadline for the whole loop, so spurious wake-ups do not restart the period.
    const auto deadline = boost::get_system_time() + boost::posix_time::milliseconds(ms);
    while (!requested()) {
        if (!condition_.timed_wait(hold, deadline)) break;
    }
    return requested();
}

void clock_screwup_thread(const WatchClock& clock, WatcherStop& stop,
                          boost::condition_variable& wake, const std::function<void()>& on_start) {
    platform::set_current_thread_name("clock_screwup");
    if (on_start) on_start();
    // Starting at 0 keeps the first reading from counting as a jump.
    uint64_t previous = 0;
    if (stop.requested()) return;
    for (;;) {
        // A crash handler installed after this thread started gives it its signal stack here.
        detail::prepare_thread_for_crashes();
        const uint64_t now = clock.now();
        if (now < previous) clock_screwup_recover(now, clock, wake);
        previous = now;
        if (stop.wait_for(clock.period_ms)) return;
    }
}

void clock_screwup_recover(uint64_t t, const WatchClock& clock, boost::condition_variable& wake) {
    log_info("DETECTED CLOCK SCREWUP\n");
    const uint64_t target = t + recovery_window_us;
    // Notifying repeatedly also reaches threads that begin to wait during the window, which a
    // single call would miss. With t = 10000000 the loop ends once the clock passes 12000000.
    for (uint64_t now = clock.now(); now <= target; now = clock.now()) {
        wake.notify_all();
    }
    log_info("CLOCK SCREWUP OVER\n");
    wake.notify_all();
}

namespace detail {

WatchClock default_watch_clock() {
    WatchClock clock;
    clock.now = [] { return time_now(); };
    clock.period_ms = 500;
    return clock;
}

void set_watch_clock(WatchClock clock) {
    boost::lock_guard<boost::mutex> hold(watch_clock_mutex());
    configured_watch_clock() = std::move(clock);
}

// Returns a copy made under the lock, so a later set_watch_clock does not change a clock already
// handed out.
WatchClock watch_clock() {
    boost::lock_guard<boost::mutex> hold(watch_clock_mutex());
    return configured_watch_clock();
}

}  // namespace detail

}  // namespace utils
