#pragma once

// The clock that new loggers give their watcher, settable by tests.

namespace utils {

struct WatchClock;
namespace detail {

// The clock that loggers built from now on give their watcher; the default samples time_now
// every 500 ms. Call while no logger is being built.
void set_watch_clock(WatchClock clock);
WatchClock default_watch_clock();
WatchClock watch_clock();

}  // namespace detail
}  // namespace utils
