// Windows has no local datagram sockets for a system log or a journal; raw sends go through
// Winsock.

#include <winsock2.h>

#include <windows.h>

#include <cerrno>

#include "utils/platform/datagram.hpp"

namespace utils::platform {

// Answers the local-socket calls with ENOSYS or no_socket, so that callers take their failure
// path, while writing to a connected Winsock stream, reading the clock and naming the process do
// real work.
SocketHandle open_local_datagram(const std::string& path, int& error) {
    static_cast<void>(path);
    error = ENOSYS;
    return no_socket;
}

void close_local_datagram(SocketHandle socket) { static_cast<void>(socket); }

int send_datagram(SocketHandle socket, const char* data, size_t size) {
    static_cast<void>(socket);
    static_cast<void>(data);
    static_cast<void>(size);
    return ENOSYS;
}

int send_sealed_memory(SocketHandle socket, const char* data, size_t size) {
    return send_datagram(socket, data, size);
}

int send_all(SocketHandle socket, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const int n =
            ::send(static_cast<SOCKET>(socket), data + done, static_cast<int>(size - done), 0);
        // Winsock does not report through errno, so a failure of any kind becomes EIO.
        if (n <= 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

uint64_t signal_safe_time_us() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601. Dividing by 10 gives microseconds, and the constant
    // is the span from 1601 to 1970: 116444736000000000 ticks give 0.
    return ticks / 10 - 11644473600000000ull;
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

std::string program_name() {
    char path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name(path, n);
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // The comparison is case-sensitive, and a name that is nothing but ".exe" is kept.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return name;
}

}  // namespace utils::platform
