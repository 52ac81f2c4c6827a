#pragma once

// Test seams of the Windows platform layer (windows.cpp). Only Windows builds define them.

namespace utils::platform::detail {

// Sets a console text attribute on a console handle; nonzero on success, like the system call.
using ConsoleAttributeSetter = int (*)(void* handle, unsigned short attribute);

// Receives every attribute change that set_console_attribute makes, with the handle that
// GetStdHandle gave for stderr. Holds SetConsoleTextAttribute until a test puts a recorder here;
// a null value restores it. Not synchronised: set it while no other thread logs.
extern ConsoleAttributeSetter console_attribute_setter;

}  // namespace utils::platform::detail
