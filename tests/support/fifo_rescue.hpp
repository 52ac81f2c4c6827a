#pragma once

// Runs a call that may block on a FIFO (opening it, reading or writing it) so that a test fails
// instead of hanging. POSIX only.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace utils::testing {

// Runs `f` on a thread of its own; true when it returns within `limit`. Otherwise opens `fifo`
// for reading and writing, which lets a blocked open of either end go on, drains what is
// written into it, then closes it, so that a blocked read sees the end and a blocked write
// fails (SIGPIPE ignored meanwhile); waits for `f` and returns false.
inline bool returns_without_blocking(const std::string& fifo, const std::function<void()>& f,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::future<void> done = std::async(std::launch::async, f);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    char buffer[65536];
    for (int round = 0; round < 100; ++round) {
        if (fd >= 0) {
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        }
        if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    if (fd >= 0) ::close(fd);
    done.wait();
    sigaction(SIGPIPE, &previous, nullptr);
    return false;
}

}  // namespace utils::testing
