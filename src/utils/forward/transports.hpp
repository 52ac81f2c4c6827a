#pragma once

// The links of the forwarders: local datagram sockets, UDP, TCP and TLS. Each is used by one
// sender thread at a time; every operation ends within the time it is given.

#include <cstdint>
#include <memory>
#include <string>

#include "utils/platform/datagram.hpp"

namespace utils::forward {

// Where a transport goes: the fields of ForwarderOptions that it reads.
struct TransportSettings {
    std::string socket_path;
    std::string host;
    int32_t port = 0;
    std::string ca_file;
    std::string server_name;
    std::string cert_file;
    std::string key_file;
};

enum class TransportKind { local_syslog, journal, udp, tcp, tls };

// The kind named by `name`; throws std::invalid_argument for another name.
TransportKind transport_kind(const std::string& name);
bool is_stream(TransportKind kind);

class Transport {
public:
    virtual ~Transport() = default;
    // Opens the link. False with `error` set on failure.
    virtual bool open(int32_t timeout_ms, std::string& error) = 0;
    virtual void close() = 0;
    // For stream links: whether the peer has closed the connection (checked before a write,
    // which would otherwise seem to succeed into a dead connection).
    virtual bool peer_closed() { return false; }
    // Sends one wire message (a framed one for streams). False with `error` set; the link is
    // then unusable until opened again.
    virtual bool send(const std::string& wire, int32_t timeout_ms, std::string& error) = 0;
    // A socket opened in advance for the crash handler's report, or no_socket. Opens one when
    // none is open; `fresh` replaces an open one (after the link was opened again).
    virtual platform::SocketHandle crash_socket(bool fresh) {
        static_cast<void>(fresh);
        return platform::no_socket;
    }
    // Where the link goes, for warnings.
    virtual std::string describe() const = 0;
};

std::unique_ptr<Transport> make_transport(TransportKind kind, const TransportSettings& options);

}  // namespace utils::forward
