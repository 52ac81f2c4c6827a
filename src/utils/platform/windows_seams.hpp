#pragma once

// Test seams of the Windows platform layer (windows.cpp). Only Windows builds define them.

#include <string>
#include <system_error>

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

}  // namespace utils::platform::detail
