// Placeholder until the Logger is complete.
#include "utils/logger.hpp"

namespace utils {

// Built on first use, so the lock is ready even during static initialisation.
boost::mutex& global_log_lock() {
    static boost::mutex lock;
    return lock;
}

Logger::Logger() = default;
Logger::~Logger() = default;
void Logger::save_crash_log() {}
void Logger::notify_listeners(LogLevel, const std::string&) {}
void Logger::write(const char*) {}
void Logger::set_header(const std::string& header) {
    // Held for the whole copy, so calls from several threads replace header_ one at a time.
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    header_ = header;
}

}  // namespace utils
