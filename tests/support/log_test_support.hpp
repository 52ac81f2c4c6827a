#pragma once

// Pieces of the logging tests: a recording listener, a check of the global log lock and a
// fixture with log and crash directories.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "utils/log/logger_internal.hpp"
#include "utils/logger.hpp"

namespace utils::testing {

// Keeps every message it receives.
class RecordingListener : public LogListener {
public:
    void on_message(const std::string& text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        messages_.push_back(text);
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// True when no thread has left the global log lock held: it is free now or within 2 seconds
// (the logger's own threads, such as the clock watcher, take it for a moment now and then).
inline bool lock_is_free() {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (global_log_lock().try_lock()) {
            global_log_lock().unlock();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The rotation's clock for the scope: a fixed time (2024-06-01 12:00:00 UTC unless given) that
// moves only when the test says so; the previous clock afterwards.
class FakeRotationClock {
public:
    explicit FakeRotationClock(uint64_t seconds = 1717243200) {
        set(seconds);
        previous_ = detail::set_rotation_clock(&read);
    }
    ~FakeRotationClock() { detail::set_rotation_clock(previous_); }
    FakeRotationClock(const FakeRotationClock&) = delete;
    FakeRotationClock& operator=(const FakeRotationClock&) = delete;

    void set(uint64_t seconds) { now().store(seconds * 1000000); }
    void advance(uint64_t seconds) { now().fetch_add(seconds * 1000000); }

private:
    static std::atomic<uint64_t>& now() {
        static std::atomic<uint64_t> value{0};
        return value;
    }
    static uint64_t read() { return now().load(); }

    detail::RotationClock previous_;
};

// How often `part` occurs in `text`.
inline int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A log directory and a crash directory for loggers of "server.log"; the rotation failure
// state is cleared before and after each test.
class LogDirs : public ::testing::Test {
protected:
    void SetUp() override { detail::reset_rotation_failed(); }
    void TearDown() override { detail::reset_rotation_failed(); }

    std::unique_ptr<Logger> make_logger(uint64_t max_size, int keep_count,
                                        const std::string& tag) const {
        return std::make_unique<Logger>(dir_.path(), crash_.path(), "server.log", max_size,
                                        keep_count, tag);
    }
    std::string log() const { return dir_ / "server.log"; }

    TempDir dir_;
    TempDir crash_;
};

}  // namespace utils::testing
