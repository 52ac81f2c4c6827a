// The crash handler's system side on Windows: nothing is caught yet, and the file operations
// work on the C run-time's descriptors.

#include "utils/platform/crash_platform.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

namespace utils::platform {

bool install_fatal_handlers(FatalHandler) { return false; }

bool install_thread_signal_stack() { return true; }

void prepare_crash_report() {}

bool crash_modules_changed() { return false; }

size_t write_crash_frames(const FatalEvent&, char*, size_t) { return 0; }

size_t write_crash_modules(char*, size_t) { return 0; }

int crash_stderr() { return 2; }

int crash_create_file(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

bool crash_write(int fd, const char* data, size_t size) {
    while (size > 0) {
        const unsigned chunk = size > 65536 ? 65536u : static_cast<unsigned>(size);
        const int written = _write(fd, data, chunk);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void crash_close(int fd) { _close(fd); }

bool crash_rename(const char* from, const char* to) {
    _unlink(to);
    return std::rename(from, to) == 0;
}

bool crash_remove_file(const char* path) { return _unlink(path) == 0; }

bool crash_list_directory(const char*, void (*)(void*, const char*), void*) { return false; }

int64_t crash_clock_ms() { return 0; }

void crash_thread_name(long, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
}

void crash_arm_timer(unsigned, const FatalEvent&) {}

void crash_park() {
    for (;;) Sleep(INFINITE);
}

}  // namespace utils::platform
