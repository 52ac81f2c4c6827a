#pragma once

// The crash handler: when the process dies of a fatal signal or std::terminate, a report with
// the frames of the dying thread and the loaded modules goes into a numbered crash log (with
// everything the log held), to stderr and to the registered report forwarders; a dump with
// the same number goes beside it. Then the process ends as it would have without the handler
// (the same exit status and core dump).

#include "utils/export.hpp"

namespace utils {

// Installs the crash handler for the process: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// (POSIX), unhandled exceptions (Windows), and std::terminate, whose report names the type
// and what() of the exception in flight. Opt-in: nothing changes for a program that does not
// call it. Idempotent, and callable before or after init_logging; the crash log goes to the
// global logger's crash directory ("<crashlog_dir>/_crashNN_<name>.log", the dump ".dmp"),
// and without a global logger the report goes to stderr only.
// Prepares everything the handler needs (buffers, the module list with symbol tables, the
// unwinder's first use); init_logging, reconfigure, each new log file and
// install_thread_signal_stack refresh it after libraries were loaded or unloaded.
// The calling thread gets an alternate signal stack, so that a stack overflow is reported:
// call it from the main thread. Threads that the library starts get one themselves; other
// threads call install_thread_signal_stack. Not async-signal-safe; allocates.
// Returns false when a handler could not be installed (the others stay installed).
UTILS_API bool install_crash_handler();

// Gives the calling thread an alternate signal stack (at least 64 KiB, with a guard page), so
// that a stack overflow on this thread is reported; it is given back when the thread ends.
// For threads the library did not start, once at their start; harmless when the thread has
// one. Also reads the module list again when libraries were loaded since. Nothing on Windows.
// Returns false when the stack could not be made.
UTILS_API bool install_thread_signal_stack();

}  // namespace utils
