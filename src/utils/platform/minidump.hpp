#pragma once

// The minidump writer of the crash handler: a dump of the dying process in the documented
// minidump layout, which debuggers load as a core file.

namespace utils::platform {

// Reads into static storage what a dump needs and a dying process must not read (the module
// list with build ids, the memory map, the system information). Call at install, and again
// when libraries are loaded or unloaded. Allocates; not async-signal-safe.
void prepare_minidump();

// Writes a minidump of this process to `fd` for a crash of thread `crash_tid`, with the
// signal's `info` (a siginfo_t*) and `context` (a ucontext_t*, the interrupted registers).
// Each thread's stack memory is bounded. Async-signal-safe: allocates nothing and takes no lock.
// False when the dump could not be written (a write error, or no writer on this platform).
bool write_minidump(int fd, long crash_tid, const void* info, const void* context);

}  // namespace utils::platform
