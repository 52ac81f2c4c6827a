#include "utils/log_setup.hpp"

#include <cstdlib>
#include <locale>
#include <memory>

#include <boost/algorithm/string/predicate.hpp>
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

// Sets the threshold that UTILS_LOG_LEVEL names; an unset or empty variable changes nothing,
// and a value that names no level sets the default with one warning.
void apply_level_variable() {
    const char* value = std::getenv("UTILS_LOG_LEVEL");
    if (value == nullptr || value[0] == '\0') return;
    struct Name {
        const char* text;
        LogLevel level;
    };
    static const Name names[] = {{"debug", log_level_debug},
                                 {"info", log_level_info},
                                 {"warning", log_level_warning},
                                 {"error", log_level_error},
                                 {"critical", log_level_critical}};
    for (const Name& name : names) {
        if (boost::algorithm::iequals(value, name.text, std::locale::classic())) {
            set_log_threshold(name.level);
            return;
        }
    }
    set_log_threshold(log_level_info);
    // The value is shown cut, so that an odd environment cannot make the warning long.
    log_warning(
        "UTILS_LOG_LEVEL '%.40s' is none of debug, info, warning, error, critical: "
        "the threshold is info\n",
        value);
}

// The common part of both forms; `make` builds the logger when the slot is empty.
template <class Make>
void set_up(const std::string& log_dir, const std::string& crashlog_dir,
            const std::string& log_filename, const std::string& identity, Make make) {
    UTILS_ASSERT(!crashlog_dir.empty() && (!identity.empty() || !log_filename.empty()));
    if (!log_dir.empty() && !log_filename.empty()) {
        keep_previous_log(log_dir, crashlog_dir, log_filename);
    }
    if (global_logger() == nullptr) set_global_logger(make().release());
    apply_level_variable();
}

}  // namespace

void init_logging(const std::string& log_dir, const std::string& crashlog_dir,
                  const std::string& log_filename, const std::string& identity) {
    set_up(log_dir, crashlog_dir, log_filename, identity, [&] {
        return std::make_unique<Logger>(log_dir, crashlog_dir, log_filename, identity, 0, "");
    });
}

void init_logging(const std::string& log_dir, const std::string& crashlog_dir,
                  const std::string& log_filename, const std::string& identity,
                  const LogOptions& options) {
    set_up(log_dir, crashlog_dir, log_filename, identity, [&] {
        auto logger = std::make_unique<Logger>(log_dir, crashlog_dir, log_filename, identity,
                                               options.keep_count, options.tag);
        // Before anything is written: the same directory, so only the limit changes.
        logger->reconfigure(log_dir, options.max_size, options.keep_count);
        return logger;
    });
    apply_async_options(options);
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
