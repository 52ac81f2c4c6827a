#pragma once

// Seams of the forwarders: the reconnect backoff and the clock the sender thread reads.

#include <cstdint>
#include <functional>

#include <memory>

namespace utils {
class Forwarder;
struct ForwarderOptions;
}  // namespace utils

namespace utils::forward {

// The wait before the next connect: 1 s after the first failure, doubling up to 30 s; reset
// after a success.
class Backoff {
public:
    // The wait after one more failure, in milliseconds.
    uint32_t next() {
        const uint32_t wait = wait_ms_;
        wait_ms_ = wait_ms_ >= max_ms / 2 ? max_ms : wait_ms_ * 2;
        return wait;
    }
    void reset() { wait_ms_ = first_ms; }

    static constexpr uint32_t first_ms = 1000;
    static constexpr uint32_t max_ms = 30000;

private:
    uint32_t wait_ms_ = first_ms;
};

// A monotonic clock in milliseconds.
using ForwardClock = std::function<uint64_t()>;

// A forwarder whose sender thread reads `clock` for its backoff and drain deadlines, and waits
// at most `poll_ms` of real time between looks at it.
std::shared_ptr<Forwarder> make_forwarder_with_clock(ForwarderOptions options, ForwardClock clock,
                                                     int32_t poll_ms);

}  // namespace utils::forward
