#pragma once

// Pieces of the logging tests: a recording listener, a check of the global log lock and a
// fixture with log and crash directories.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "utils/logger.hpp"
#include "utils/log/logger_internal.hpp"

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

// True when no thread holds the global log lock.
inline bool lock_is_free() {
    if (!global_log_lock().try_lock()) return false;
    global_log_lock().unlock();
    return true;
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
