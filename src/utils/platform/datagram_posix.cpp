// Local datagram sockets and sealed memory files on POSIX systems.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "utils/platform/datagram.hpp"

namespace utils::platform {

// Connects datagram sockets to a local socket path, sends on them or on a stream socket, and
// returns failures as error numbers. A caller opens a handle, passes it to the datagram or
// descriptor send and closes it afterwards; `send_all` works on a stream that was connected
// elsewhere. The sends retry after an interruption and suppress SIGPIPE; the datagram ones also
// refuse to block, while the stream one may wait.
SocketHandle open_local_datagram(const std::string& path, int& error) {
    sockaddr_un address{};
    // The path must leave room for its terminating zero, which the zeroed address supplies; a path
    // exactly as long as `sun_path` is refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return no_socket;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return no_socket;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Taken before close(), which may overwrite errno.
        error = errno;
        ::close(fd);
        return no_socket;
    }
    error = 0;
    return fd;
}

void close_local_datagram(SocketHandle socket) {
    if (socket != no_socket) ::close(static_cast<int>(socket));
}

int send_datagram(SocketHandle socket, const char* data, size_t size) {
    for (;;) {
        if (::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return 0;
        if (errno != EINTR) return errno;
    }
}

int send_sealed_memory(SocketHandle socket, const char* data, size_t size) {
#if defined(MFD_ALLOW_SEALING)
    const int memory = ::memfd_create("entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) return errno;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(memory, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so EIO stands in for it and the loop cannot spin.
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(memory);
            return error;
        }
        done += static_cast<size_t>(n);
    }
    // Sealed only once the content is complete, since F_SEAL_WRITE refuses later writes;
    // F_SEAL_SEAL then fixes the set of seals.
    if (::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0) {
        const int error = errno;
        ::close(memory);
        return error;
    }
    // Aligned for the cmsghdr that is written through a pointer into it. The message has no data
    // part: the descriptor travels alone, and once sent it keeps the file alive after the close
    // below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &memory, sizeof(int));
    int result = 0;
    while (::sendmsg(static_cast<int>(socket), &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        if (errno == EINTR) continue;
        result = errno;
        break;
    }
    ::close(memory);
    return result;
#else
    static_cast<void>(socket);
    static_cast<void>(data);
    static_cast<void>(size);
    return ENOSYS;
#endif
}

int send_all(SocketHandle socket, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(static_cast<int>(socket), data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        // A blocking socket may still take just part of the data; the next round offers the rest.
        done += static_cast<size_t>(n);
    }
    return 0;
}

uint64_t signal_safe_time_us() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec / 1000);
}

long current_process_id() { return static_cast<long>(::getpid()); }

std::string program_name() { return program_invocation_short_name; }

}  // namespace utils::platform
