/*
 * Keeps the process-wide logger in two atomic pointers; release stores paired with acquire loads
 * let a reader that gets a pointer see the writes made before it was stored.
 */
#include "utils/base/log_sink_internal.hpp"

#include <atomic>

namespace utils::detail {

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::atomic<LogSink*> g_sink{nullptr};
}  // namespace

void set_global_sink(Logger* logger, LogSink* sink) {
    g_sink.store(sink, std::memory_order_release);
    g_logger.store(logger, std::memory_order_release);
}

LogSink* global_sink() { return g_sink.load(std::memory_order_acquire); }

Logger* global_logger_slot() { return g_logger.load(std::memory_order_acquire); }

}  // namespace utils::detail
