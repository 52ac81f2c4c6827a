#pragma once

// The guard asked before a directory tree is removed, and moving files across devices.

#include <string>
#include <vector>

#include "utils/export.hpp"

namespace utils {

// Returns normally when a program may remove `path` (and what lies under it); otherwise throws
// std::logic_error with one of the fixed texts:
// - "SystemDrive root is a prohibited location for safety reasons" for the system root ("/",
//   or the value of SystemDrive when that variable is set),
// - "Current working folder root is a prohibited location for safety reasons" for
//   `working_folder_root`,
// - "system paths are prohibited locations for safety reasons" for anything whose resolved text
//   begins with a system path: SystemRoot, ProgramFiles, ProgramFiles(x86), ProgramW6432 when
//   set, and the system directories (/bin, /etc, /usr, ...) that exist.
// Both sides are resolved alike: canonical when they exist, absolute and normalised otherwise.
// Names are compared as written (case-sensitive). A status or canonical form that cannot be
// obtained raises the boost::filesystem error. Reads the environment and the working directory
// at the time of the call.
UTILS_API void check_removal_allowed(const std::string& path, const char* working_folder_root);

// Renames `source` to `target`, replacing an existing target; when they lie on different
// devices, copies (failing if the target exists) and removes the source instead.
// On failure: with `throw_on_error` set, throws std::runtime_error with the system's text;
// otherwise makes a message ending in a line end and appends it to `messages`, or, without a
// list, writes it with log_warning. Errors that are not file-system errors propagate.
UTILS_API void move_file(const std::string& source, const std::string& target, bool throw_on_error,
                         std::vector<std::string>* messages = nullptr);

}  // namespace utils
