#include "utils/log_setup.hpp"

#include <memory>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>

#include "utils/assert.hpp"
#include "utils/base/log_front_internal.hpp"
#include "utils/file_moves.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace fs = boost::filesystem;

namespace utils {

namespace {

void keep_previous_log(const std::string& log_dir, const std::string& crashlog_dir,
                       const std::string& log_filename) {
    try {
        const fs::path name(log_filename);
        const std::string stem = name.stem().string();
        const std::string extension = name.extension().string();
        const std::string log = log_dir + "/" + log_filename;
        try {
            move_file(log, crashlog_dir + "/" + stem + ".bkp" + extension, true);
        } catch (...) {
            fs::remove(log);
        }
        fs::remove(log_dir + "/" + stem + ".older" + extension);
    } catch (const std::exception&) {
        // The previous log is a courtesy; set-up goes on without it.
    }
}

}  // namespace

void init_logging(const std::string& log_dir, const std::string& crashlog_dir,
                  const std::string& log_filename, const std::string& identity) {
    UTILS_ASSERT(!crashlog_dir.empty() && (!identity.empty() || !log_filename.empty()));
    if (!log_dir.empty() && !log_filename.empty()) {
        keep_previous_log(log_dir, crashlog_dir, log_filename);
    }
    if (global_logger() == nullptr) {
        set_global_logger(new Logger(log_dir, crashlog_dir, log_filename, identity, 0, ""));
    }
}

void shutdown_logging() {
    // Before the logger goes and outside its lock: the lines go through it.
    detail::report_suppressed_tail();
    std::unique_ptr<Logger> logger;
    {
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        logger.reset(global_logger());
        set_global_logger(nullptr);
    }
}

}  // namespace utils
