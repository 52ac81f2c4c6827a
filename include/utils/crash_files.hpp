#pragma once

// Names of crash logs and dumps, "<dir>/_crash<NN>_<stem>.log" and ".dmp", numbered across
// every program that shares a crash directory; old crash sets are cleaned up.

#include <cstdint>
#include <map>
#include <string>

#include "utils/export.hpp"

namespace utils {

// "<dir>/_crash%02i_<stem>" with `number` and file_stem of `name`; no file-system access.
UTILS_API std::string crash_filename(const std::string& dir, const std::string& name,
                                     int32_t number);

// The crash file name (without extension) for the next crash number in `dir`: one above the
// highest crash log there, 0 for none. Once that number would be 10 or more, removes crash
// sets (every file or directory of one number), fourth-lowest first, until nine crash logs
// remain, so the three lowest sets are always spared. Listing and removal failures are
// reported with log_warning; nothing is thrown for file-system conditions. Names whose number
// does not fit a 32-bit crash number are ignored. Creates no file. Takes no lock: concurrent
// callers on one directory may get the same name.
UTILS_API std::string allocate_crash_filename(const std::string& dir, const std::string& name);

// Every crash log and dump of `dir` by number, ascending; listing errors become warnings.
UTILS_API std::multimap<int64_t, std::string> ls_crash_files(const std::string& dir);

// The three below belong to the logger (they are built with it).
// allocate_crash_filename for the global logger's crashlog_dir and its log_filename, or its
// identity when it keeps no log file. Requires a global logger (an assertion otherwise).
UTILS_API std::string logger_crash_filename();
// logger_crash_filename() + ".log".
UTILS_API std::string crash_log_filename();
// logger_crash_filename() + ".dmp".
UTILS_API std::string crash_dump_filename();

}  // namespace utils
