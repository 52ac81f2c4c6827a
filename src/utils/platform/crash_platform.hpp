#pragma once

// The system side of the crash handler. The portable side (src/utils/crash/) prepares what a
// report needs in static storage and hands the platform one function to call when the process
// dies; the platform catches the fatal event, calls it on the dying thread, and then ends the
// process as the event would have ended it without a handler.
//
// Everything marked async-signal-safe runs in a dying process: it allocates nothing, takes no
// lock that another thread may hold and calls only async-signal-safe system functions (on
// Windows: no heap, no loader lock, no C stream).

#include <cstddef>
#include <cstdint>

#include "utils/platform/crash_text.hpp"

namespace utils::platform {

// What ended the process, as the platform's handler saw it. Texts are static or live in
// storage prepared at install; they stay valid until the process ends.
struct FatalEvent {
    enum Kind {
        fault,      // a fatal signal (POSIX) or an unhandled exception (Windows)
        terminate,  // std::terminate, with or without an exception in flight
    };
    Kind kind = fault;
    int signal = 0;            // POSIX: the signal number; Windows: 0
    uint32_t code = 0;         // POSIX: si_code; Windows: the exception code
    const char* name = "";     // "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION", "std::terminate", ...
    bool has_address = false;  // `address` is the faulting data or code address
    uintptr_t address = 0;
    bool sent = false;  // POSIX: sent by a process (si_code <= 0); sender_pid/uid are set
    long sender_pid = 0;
    long sender_uid = 0;
    long thread_id = 0;                    // the system's id of the dying thread
    const char* exception_type = nullptr;  // terminate: the type in flight (demangled if possible)
    const char* exception_what = nullptr;  // terminate: its what(), for a std::exception
    const void* info = nullptr;            // POSIX: siginfo_t*; Windows: EXCEPTION_POINTERS*
    const void* context = nullptr;  // POSIX: ucontext_t*; Windows: CONTEXT*; null: unwind from
                                    // the caller of the handler (terminate)
};

// Writes the report of `event`, on the dying thread. When it returns the platform restores
// the event's default outcome and lets it happen (re-raises the signal, returns from a
// hardware fault, aborts after terminate, ends the process with the exception code).
// Async-signal-safe.
using FatalHandler = void (*)(const FatalEvent& event);

// Installs the handlers of the fatal events (POSIX: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT
// with SA_SIGINFO | SA_ONSTACK; Windows: the unhandled-exception filter) and of std::terminate,
// each calling `handler`. Gives the calling thread an alternate stack. A second call replaces
// the handler only. Allocates; false when a handler could not be installed.
bool install_fatal_handlers(FatalHandler handler);

// Gives the calling thread an alternate signal stack (at least 64 KiB, with a guard page),
// unless it has one. Nothing on Windows, where the stack guarantee is set instead. Allocates.
// False when the stack could not be made.
bool install_thread_signal_stack();

// Reads what the frame and module writers need into storage of their own: the loaded modules
// with their address ranges, build ids and symbol tables. The first call also loads the
// unwinder, whose first use allocates. Allocates; not async-signal-safe. Storage read by a
// handler that runs meanwhile stays valid.
void prepare_crash_report();
// True when modules were loaded or unloaded since the last prepare_crash_report. Cheap.
bool crash_modules_changed();

// Writes the frames of the dying thread into `out` (at most `size` bytes, no zero added), one
// line each, the faulting function first:
//   "#NN 0xADDRESS MODULE+0xOFFSET FUNCTION+0xOFFSET\n" (the function, demangled, only where
// a symbol table of the module names it; the module's OFFSET is relative to its load address,
// as its debug information counts; "#NN 0xADDRESS ??\n" outside every known module). Frames
// after the first are return addresses. Without a context (terminate), the frames of the
// thread from where the terminate handler was called. Returns the bytes written.
// Async-signal-safe.
size_t write_crash_frames(const FatalEvent& event, char* out, size_t size);
// Writes the modules read by prepare_crash_report into `out`, one line each:
//   "module 0xSTART-0xEND PATH build-id HEX\n" (no build id: "build-id none").
// Returns the bytes written. Async-signal-safe.
size_t write_crash_modules(char* out, size_t size);

// Async-signal-safe file operations on descriptors (Windows: the C run-time's descriptors).
// The descriptor of standard error.
int crash_stderr();
// Creates `path` as a new file for writing (exclusive, not inherited). The descriptor, or -1
// with errno set (EEXIST when the name is taken).
int crash_create_file(const char* path);
// Writes all `size` bytes; false on an error.
bool crash_write(int fd, const char* data, size_t size);
void crash_close(int fd);
// Renames `from` onto `to`, replacing it. False on failure.
bool crash_rename(const char* from, const char* to);
// Removes the file `path`. False on failure.
bool crash_remove_file(const char* path);
// Calls `entry(context, name)` for each entry of directory `dir` (names without the
// directory). False when the directory cannot be read.
bool crash_list_directory(const char* dir, void (*entry)(void* context, const char* name),
                          void* context);

// The system time in milliseconds since 1970-01-01 UTC. Async-signal-safe.
int64_t crash_clock_ms();
// Writes the name of thread `thread_id` of this process into `out` (zero-terminated, cut to
// `size`); "" when it has none or it cannot be read. Async-signal-safe.
void crash_thread_name(long thread_id, char* out, size_t size);

// Ends a report that is stuck: after `seconds` the process ends with the default outcome of
// `event` (0 cancels). Async-signal-safe.
void crash_arm_timer(unsigned seconds, const FatalEvent& event);
// Waits forever (the thread that writes the report ends the process). Async-signal-safe.
[[noreturn]] void crash_park();

}  // namespace utils::platform
