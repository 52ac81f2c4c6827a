#pragma once

// Local datagram sockets (the system log's and the journal's), the sealed-memory-file hand-over
// of large journal entries, and raw sends on a socket opened elsewhere. Every send here is
// async-signal-safe: it allocates nothing and takes no lock, so a crash handler may use it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace utils::platform {

// A system socket handle; -1 for none.
using SocketHandle = intptr_t;
constexpr SocketHandle no_socket = -1;

// Opens a datagram socket connected to the local socket `path` (close-on-exec, non-blocking
// sends). no_socket on failure with `error` set to the error number (ENOSYS where the system
// has no local sockets).
SocketHandle open_local_datagram(const std::string& path, int& error);
// Closes a handle of open_local_datagram; nothing for no_socket.
void close_local_datagram(SocketHandle socket);

// Sends one datagram without waiting. 0 on success, else the error number (EMSGSIZE when it
// is too large for a datagram, EAGAIN when the receiver's queue is full).
int send_datagram(SocketHandle socket, const char* data, size_t size);
// Puts `size` bytes into a new sealed memory file and sends only its descriptor over the
// socket (the journal's form for entries too large for a datagram). 0 or the error number.
int send_sealed_memory(SocketHandle socket, const char* data, size_t size);

// Writes all of `data` to a connected stream socket, going on after partial writes and
// interruptions, without SIGPIPE. 0 or the error number.
int send_all(SocketHandle socket, const char* data, size_t size);

// The system time in microseconds since 1970. Async-signal-safe.
uint64_t signal_safe_time_us();

// The id of this process, and the file name of its program (without directories).
long current_process_id();
std::string program_name();

}  // namespace utils::platform
