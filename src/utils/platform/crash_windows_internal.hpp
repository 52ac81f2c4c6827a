#pragma once

// What the Windows crash handler and the Windows minidump writer share: the reporter thread,
// created at install, on which the report and the dump are written while the faulting thread
// waits (a thread whose stack overflowed has none left to write them).

#include <windows.h>

namespace utils::platform::detail {

// The system id of the reporter thread; 0 before install.
DWORD reporter_thread_id();

// MiniDumpWriteDump from dbghelp.dll, loaded from the system directory at install; null when
// it could not be loaded.
using MiniDumpWriter = BOOL(WINAPI*)(HANDLE process, DWORD pid, HANDLE file, int type,
                                     const void* exception, const void* user_streams,
                                     const void* callback);
MiniDumpWriter minidump_writer();

// Moves the deadline of an armed report timer to `seconds` from now (nothing when none is
// armed): MiniDumpWriteDump takes longer than the report, seconds for a large stack.
void extend_report_timer(unsigned seconds);

}  // namespace utils::platform::detail
