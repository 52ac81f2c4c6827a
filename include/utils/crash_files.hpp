#pragma once

// Names of crash logs and dumps, "<dir>/_crash<NN>_<stem>.log" and ".dmp", numbered across
// every program that shares a crash directory; old crash sets are cleaned up.

#include <cstdint>
#include <map>
#include <string>

#include "utils/export.hpp"

namespace utils {

// The part of a crash file's name that stands for `name`: its file_stem when the crash-file
// patterns (name part "_?[-a-z0-9]+") recognise it, as for "server.log"; otherwise the stem in
// that alphabet: upper-case letters lowered, every other character (a "_" or "." inside, a byte
// outside ASCII) as "-", an empty stem as "-" ("MyApp.log" gives "myapp", "my_app.log" gives
// "my-app"). So every crash file the library makes is seen by the numbering and clean-up of
// every program that shares the directory. No file-system access, no lock.
UTILS_API std::string crash_name_part(const std::string& name);

// "<dir>/_crash%02i_<part>" with `number` and crash_name_part of `name`; no file-system access.
UTILS_API std::string crash_filename(const std::string& dir, const std::string& name,
                                     int32_t number);

// The crash file name (without extension) for the next crash number in `dir`: one above the
// highest crash log there, 0 for none. Once that number would be 10 or more, removes crash
// sets (every file or directory of one number), fourth-lowest first, until nine crash logs
// remain, so the three lowest sets are always spared. When one above the highest would pass
// the largest 32-bit number, the numbering goes on after the highest number whose successor is
// free (else from the lowest free number) instead. Listing and removal failures are reported
// with log_warning; nothing is thrown for file-system conditions. Names whose number does not
// fit a 32-bit crash number are ignored. Creates no file, so concurrent callers on one
// directory may get the same name: claim_crash_log is the way to make a crash log.
UTILS_API std::string allocate_crash_filename(const std::string& dir, const std::string& name);

// Makes the crash log ("<name allocate_crash_filename gives>.log") of the next crash number in
// `dir` as a new empty file, with the same clean-up, and sets `path` to it. The name is
// claimed by creating the file exclusively, so no existing file is ever replaced: a number
// that is taken (by another process since the listing, or by a name the listing cannot see)
// passes to the next free one. Returns 0, or the error number of the failed creation with
// `path` set to the name tried. Callers in one process that may crash at once serialise their
// claims and saves (the logger does).
UTILS_API int claim_crash_log(const std::string& dir, const std::string& name, std::string& path);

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
