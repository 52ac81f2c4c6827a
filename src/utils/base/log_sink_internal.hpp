#pragma once

// The global logger slot: what global_logger() returns and the sink the front end, the
// assertion report, sleep_until and thread naming write to. The logger fills it.

namespace utils {

class Logger;
class LogSink;

namespace detail {

// `logger` is what global_logger() returns, `sink` (the same object) what the front end writes
// to: both null, or both the same logger. Set it only while no other thread logs.
void set_global_sink(Logger* logger, LogSink* sink);
// The sink of the global logger, or null.
LogSink* global_sink();
// The global logger, or null.
Logger* global_logger_slot();

}  // namespace detail
}  // namespace utils
