#pragma once

// Starting and ending the process's logging.

#include <string>

#include "utils/export.hpp"

namespace utils {

// Keeps the previous run's log "<log_dir>/<log_filename>" as "<crashlog_dir>/<stem>.bkp<ext>"
// (deleting it instead when it cannot be moved) and deletes "<log_dir>/<stem>.older<ext>";
// errors of this step are ignored. Then, when the global logger slot is empty, creates a
// Logger with a backlog, keep_count 0 and an empty tag and puts it in the slot.
// An empty crashlog_dir, or empty identity and log_filename together, is an assertion.
// Call before any other thread logs.
UTILS_API void init_logging(const std::string& log_dir, const std::string& crashlog_dir,
                            const std::string& log_filename, const std::string& identity);

// Empties the global logger slot under the global log lock, then destroys the logger that was
// in it (stopping its watcher, closing its file) with no lock held; a logger placed there with
// set_global_logger must therefore have been made with new. Does nothing
// without a logger. Call after every other thread has stopped logging.
UTILS_API void shutdown_logging();

}  // namespace utils
