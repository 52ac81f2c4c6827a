#pragma once

// Starting and ending the process's logging.

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/export.hpp"

namespace utils {

// Keeps the previous run's log "<log_dir>/<log_filename>" as "<crashlog_dir>/<stem>.bkp<ext>"
// (deleting it instead when it cannot be moved) and deletes "<log_dir>/<stem>.older<ext>";
// errors of this step are ignored. Then, when the global logger slot is empty, creates a
// Logger with a backlog, keep_count 0 and an empty tag and puts it in the slot.
// An empty crashlog_dir, or empty identity and log_filename together, is an assertion.
// Call before any other thread logs.
//
// Both forms then read the environment variable UTILS_LOG_LEVEL: "debug", "info", "warning",
// "error" or "critical" (in any case) sets the log threshold (set_log_threshold); unset or
// empty leaves it as it is; any other value sets the default (info) and is reported with one
// warning.
UTILS_API void init_logging(const std::string& log_dir, const std::string& crashlog_dir,
                            const std::string& log_filename, const std::string& identity);

// How the init_logging overload that takes them builds the global logger.
struct LogOptions {
    // The log file's size limit, past which it rotates.
    uint64_t max_size = 10485760;
    // Archives kept in "<log_filename>_olds" (0: one "<stem>.older<ext>" file instead).
    int32_t keep_count = 0;
    // The first line of every log file, and part of every archive name.
    std::string tag;
    // Lines are written by one writer thread instead of the calling one.
    bool asynchronous = false;
    // The asynchronous mode's ring of lines waiting for the writer, fixed at start.
    size_t async_ring_bytes = size_t{1} << 20;
    // With a full ring, drop the line (and later write how many were dropped) instead of
    // waiting for room.
    bool async_drop_when_full = false;
};

// As the four-argument form, but the logger it creates has the size limit, keep count and tag
// of `options` from the start: with a keep count above 0 the archives of earlier runs (as many
// as it keeps) survive, where the four-argument form's keep count of 0 deletes them.
UTILS_API void init_logging(const std::string& log_dir, const std::string& crashlog_dir,
                            const std::string& log_filename, const std::string& identity,
                            const LogOptions& options);

// Switches the global logger to the asynchronous mode (Logger::start_async) with a ring of
// `ring_bytes`, waiting for room when it is full or, with `drop_when_full`, dropping lines and
// counting them. False without a global logger, without a log file name, or when it is already
// asynchronous. Call before other threads log, as init_logging.
UTILS_API bool enable_async_logging(size_t ring_bytes = size_t{1} << 20,
                                    bool drop_when_full = false);

// Applies the asynchronous fields of `options` to the global logger: enable_async_logging with
// its ring size and drop policy when `asynchronous` is set, nothing otherwise.
UTILS_API void apply_async_options(const LogOptions& options);

// First reports the repeat filter's suppressed tail: for every text whose repeats are still
// being dropped, one stamped line in the log file and to the listeners (not the console), in the
// order their suppression began. The line is the stamp, the level word of the message that began
// the suppression (its level goes to the listeners), "(%i messages suppressed) " with the number
// dropped that no shown line's note and no earlier report counted, then the first 200 bytes of
// that message, with a line end added when they have none:
//     20261221 08:00:00 WARNING: (83 messages suppressed) disk full
// The report changes no verdict of the filter. Then empties the global logger slot under the
// global log lock and destroys the logger that was in it (stopping its watcher, closing its file)
// with no lock held; a logger placed there with set_global_logger must therefore have been made
// with new. Does nothing without a logger. Call after every other thread has stopped logging.
UTILS_API void shutdown_logging();

}  // namespace utils
