#pragma once

// Test seams of the Windows platform layer (windows.cpp). Only Windows builds define them.

#include <string>
#include <system_error>
#include <vector>

namespace utils::platform::detail {

// The category of the system error codes that set_current_thread_priority returns. Its
// message is the system's text (FormatMessageW, one line, trailing blanks dropped) as UTF-8,
// or "unknown error" when the system has none.
const std::error_category& windows_category();

// Sets a console text attribute on a console handle; nonzero on success, like the system call.
using ConsoleAttributeSetter = int (*)(void* handle, unsigned short attribute);

// Receives every attribute change that set_console_attribute makes, with the handle that
// GetStdHandle gave for stderr. Holds SetConsoleTextAttribute until a test puts a recorder here;
// a null value restores it. Not synchronised: set it while no other thread logs.
extern ConsoleAttributeSetter console_attribute_setter;

// The removal guard's view of a Windows system, for the guard to take from the platform layer.
// The system drive's root: "%s\\" of SystemDrive when it is set, else "C:\\".
std::string system_drive_root();
// Protected directories beyond SystemRoot, ProgramFiles, ProgramFiles(x86) and ProgramW6432:
// none on Windows.
std::vector<std::string> extra_system_paths();
// The form in which the guard compares a path: file names are case-insensitive here, so each
// character is lower-cased with the process's current C locale.
std::string guard_path_case(const std::string& path);

}  // namespace utils::platform::detail
