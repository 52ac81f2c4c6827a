// The crash file names of the global logger. They read the logger's settings, so they live
// with the logger rather than with the crash numbering below it.

#include "utils/logger.hpp"

#include "utils/assert.hpp"
#include "utils/crash_files.hpp"

namespace utils {

std::string logger_crash_filename() {
    Logger* logger = global_logger();
    UTILS_ASSERT(logger != nullptr);
    const std::string& name =
        logger->log_filename().empty() ? logger->identity() : logger->log_filename();
    return allocate_crash_filename(logger->crashlog_dir(), name);
}

std::string crash_log_filename() { return logger_crash_filename() + ".log"; }

std::string crash_dump_filename() { return logger_crash_filename() + ".dmp"; }

}  // namespace utils
