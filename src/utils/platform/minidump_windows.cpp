// The Windows minidump writer: MiniDumpWriteDump, called on the reporter thread that the crash
// handler created at install.

#include <windows.h>

#include <io.h>

#include "utils/platform/crash_windows_internal.hpp"
#include "utils/platform/minidump.hpp"

namespace utils::platform {

namespace {

// dbghelp's types, declared here: the import library is not linked, the function is loaded.
struct ExceptionInformation {
    DWORD thread_id;
    EXCEPTION_POINTERS* exception_pointers;
    BOOL client_pointers;
};

constexpr int minidump_normal = 0x0;
constexpr int minidump_with_thread_info = 0x1000;
constexpr int minidump_with_unloaded_modules = 0x20;

// How long the dump may take before the process is ended without it.
constexpr unsigned dump_seconds = 30;

}  // namespace

// The module list and the memory map are read by MiniDumpWriteDump itself.
void prepare_minidump() {}

bool write_minidump(int fd, long crash_tid, const void* info, const void*) {
    const detail::MiniDumpWriter writer = detail::minidump_writer();
    if (writer == nullptr || fd < 0) return false;
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return false;
    detail::extend_report_timer(dump_seconds);
    ExceptionInformation exception{static_cast<DWORD>(crash_tid),
                                   static_cast<EXCEPTION_POINTERS*>(const_cast<void*>(info)),
                                   FALSE};
    return writer(GetCurrentProcess(), GetCurrentProcessId(), file,
                  minidump_normal | minidump_with_thread_info | minidump_with_unloaded_modules,
                  info != nullptr ? &exception : nullptr, nullptr, nullptr) != FALSE;
}

}  // namespace utils::platform
