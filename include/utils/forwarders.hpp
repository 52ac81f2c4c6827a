#pragma once

// Forwarders: listeners that send the log to the system log, the journal and remote syslog
// collectors (RFC 5424 over UDP, TCP and TLS), without ever making a logging call wait.

#include <cstdint>
#include <memory>
#include <string>

#include "utils/export.hpp"
#include "utils/logger.hpp"
#include "utils/parameters.hpp"

namespace utils {

// What a Forwarder sends where. Every field has a parameter key (add_forwarder_parameters) and
// uses only the types a ParameterSet holds.
struct UTILS_API ForwarderOptions {
    // "syslog" (the local system log's datagram socket, in the C library's syslog() format),
    // "journal" (the journal's native protocol), "udp", "tcp" or "tls" (RFC 5424; TCP and TLS
    // with octet-counting frames). TLS is not available on Windows.
    std::string transport = "syslog";
    // The local socket of "syslog" and "journal"; empty for "/dev/log" or
    // "/run/systemd/journal/socket".
    std::string socket_path;
    // The collector of "udp", "tcp" and "tls": a host name or address, and a port (0 for the
    // usual one: 514 for UDP and TCP, 6514 for TLS).
    std::string host = "127.0.0.1";
    int32_t port = 0;
    // APP-NAME / SYSLOG_IDENTIFIER (empty: the program's file name), HOSTNAME of RFC 5424 messages
    // (empty: the machine's name), MSGID and STRUCTURED-DATA. Header fields are cut to RFC 5424's
    // lengths at character boundaries.
    std::string app_name;
    std::string hostname;
    std::string msgid = "-";
    std::string structured_data = "-";
    // The syslog facility, 0 to 23 (1: user-level).
    int32_t facility = 1;
    // The queue between the logging threads and the sender, in bytes; when full, the oldest
    // entries are dropped and counted.
    int32_t queue_bytes = 1 << 20;
    // The largest UDP datagram; longer messages are cut at a character boundary.
    int32_t max_datagram = 2048;
    // How long the destructor goes on sending what is queued, in milliseconds.
    int32_t drain_ms = 2000;
    // Non-zero: the crash handler's report is sent too (not over TLS).
    int32_t crash_reports = 0;
    // TLS: the CA certificates (PEM) that the collector's certificate must chain to, the name it
    // must carry (empty: `host`), and an optional client certificate and key (PEM).
    std::string ca_file;
    std::string server_name;
    std::string cert_file;
    std::string key_file;
};

// Puts the fields of `options` into `set` under `prefix` + their names ("transport",
// "socket_path", "host", "port", "app_name", "hostname", "msgid", "structured_data", "facility",
// "queue_bytes", "max_datagram", "drain_ms", "crash_reports", "ca_file", "server_name",
// "cert_file", "key_file"). `options` must outlive every parse of the set.
UTILS_API void add_forwarder_parameters(ParameterSet& set, ForwarderOptions& options,
                                        const std::string& prefix = "forward_");

// Sends every entry it receives to one destination. on_entry copies the entry into a bounded
// queue and returns; a thread of its own formats and sends. A destination that is down or slow
// never makes a logging call wait or throw: the oldest entries are dropped when the queue is
// full, and the first entry sent after that is a note with the number dropped. A failure of the
// destination is reported once with log_warning until it works again; stream transports
// reconnect after 1 s, doubling up to 30 s, and send again the entries of the 3 seconds
// before a break (at most 256 KiB or queue_bytes, whichever is larger), so that a restart of the
// collector loses nothing that was queued (the collector may see some twice). Add it with
// global_logger()->add_listener(forwarder), holding the shared pointer; destroying it removes it.
// Every operation may be called from any thread.
class UTILS_API Forwarder : public LogListener {
public:
    // What the forwarder has done so far.
    struct Counts {
        uint64_t queued = 0;          // entries taken by on_entry
        uint64_t sent = 0;            // entries handed to the destination (resent ones again)
        uint64_t dropped = 0;         // entries dropped from a full queue, never sent
        uint64_t resent = 0;          // entries sent again after a break
        uint64_t resend_dropped = 0;  // copies for sending again dropped (sent once before)
        uint64_t connects = 0;        // links established
        uint64_t failures = 0;        // failed connects and sends
    };

    // Starts the sender thread; connects there. Throws std::invalid_argument for an unknown
    // transport, a facility outside 0 to 23, a queue below 4096 bytes, crash reports over TLS,
    // or TLS where the library has none.
    explicit Forwarder(ForwarderOptions options);
    // Sends what is queued for at most drain_ms, then stops the thread and closes the link.
    ~Forwarder() override;
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    void on_entry(const LogEntry& entry) override;

    // Waits up to `timeout_ms` until the queue is empty and its entries are sent; false when
    // the time ran out.
    bool flush(int32_t timeout_ms);
    Counts counts() const;

    // The sender's state and thread (internal).
    struct Impl;
    // Takes over a sender made by the library's internals.
    explicit Forwarder(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace utils
