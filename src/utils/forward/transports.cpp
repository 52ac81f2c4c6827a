/*
 * Carries finished log messages to a local datagram socket, to a UDP or TCP peer, or to a TCP peer
 * over TLS. make_transport() picks the class for a kind; the object it returns is not connected
 * until open() succeeds. The network classes each own an io_context and start asynchronous
 * operations on it, which run_until_done() drives on the calling thread until a flag is set or the
 * time is up, so callers see plain blocking calls with a limit. The local, UDP and TCP classes
 * also keep a second socket for crash reports, which close() leaves open so that it outlasts a
 * reopening of the main link.
 */
#include "utils/forward/transports.hpp"

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#ifndef UTILS_NO_TLS
#include <boost/asio/ssl.hpp>
#endif

#include "utils/forward/syslog_format.hpp"
#include "utils/platform/platform.hpp"

namespace utils::forward {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::string system_error(int error) { return platform::error_text(error); }

// Runs `io` until the started operation has finished or `timeout_ms` has passed; on timeout
// `cancel` is called and the handlers finish. True when it finished in time.
template <typename Cancel>
bool run_until_done(asio::io_context& io, const bool& done, int32_t timeout_ms, Cancel cancel) {
    // A context that ran out of work in an earlier call stays stopped, and run_one_until() would
    // then return at once without running a handler.
    io.restart();
    // A limit of 0 or less counts as 1 ms, so the loop below normally gets a chance to run a
    // handler that is already due.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms < 1 ? 1 : timeout_ms);
    // One operation may need several handlers, such as a TLS handshake with its reads and writes,
    // so the loop goes on until the last one sets `done`. `done` is a reference to the caller's
    // local, which the completion handler changes from inside run_one_until().
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_one_until(deadline);
    }
    // An operation that completes just as the deadline passes still counts as finished; `cancel`
    // is not called for it.
    if (done) return true;
    cancel();
    io.restart();
    // The handlers hold references to locals of the caller (`done`, `code`, the results). Running
    // the context until it is out of work makes the cancelled handlers finish here, while those
    // locals still exist; returning earlier would leave them dangling.
    io.run();
    return false;
}

// Serves both the system log and the journal, which differ in how send() treats an entry that is
// too large. It needs no io_context, since it calls the platform layer directly.
class LocalTransport : public Transport {
public:
    LocalTransport(std::string path, bool journal) : path_(std::move(path)), journal_(journal) {}
    ~LocalTransport() override {
        close();
        platform::close_local_datagram(crash_);
    }

    bool open(int32_t, std::string& error) override {
        // Drops the previous socket first, so opening twice does not leak one. On a first open
        // close_local_datagram() is therefore handed no_socket.
        close();
        int number = 0;
        socket_ = platform::open_local_datagram(path_, number);
        if (socket_ == platform::no_socket) error = system_error(number);
        return socket_ != platform::no_socket;
    }
    void close() override {
        platform::close_local_datagram(socket_);
        socket_ = platform::no_socket;
    }
    bool send(const std::string& wire, int32_t, std::string& error) override {
        // The platform calls return an error number, with 0 for success. EMSGSIZE and ENOBUFS are
        // both taken to mean that the entry is too large for one datagram; other errors go
        // straight to the caller.
        int number = platform::send_datagram(socket_, wire.data(), wire.size());
        if (number == EMSGSIZE || number == ENOBUFS) {
            if (journal_) {
                // The journal takes large entries as a sealed memory file.
                number = platform::send_sealed_memory(socket_, wire.data(), wire.size());
            } else {
                // The system log cannot: the line is cut, at a character boundary, until it fits.
                size_t size = wire.size();
                // Each round halves the size and measures the cut from the full text again. A line
                // of 5000 ASCII bytes is tried at 2500, 1250 and 625 bytes; then the loop ends,
                // because 625 is not above 1024, and the last error stands. A line of 1024 bytes
                // or less is not cut at all.
                while ((number == EMSGSIZE || number == ENOBUFS) && size > 1024) {
                    size = utf8_cut_length(wire.data(), wire.size(), size / 2);
                    number = platform::send_datagram(socket_, wire.data(), size);
                }
            }
        }
        if (number == 0) return true;
        error = system_error(number);
        return false;
    }
    platform::SocketHandle crash_socket(bool fresh) override {
        // Without `fresh`, an open socket is handed out again, so repeated calls are cheap and the
        // handle stays the same.
        if (crash_ != platform::no_socket && !fresh) return crash_;
        int number = 0;
        const platform::SocketHandle opened = platform::open_local_datagram(path_, number);
        // The new socket is opened before the old one is closed. If that fails, the old handle
        // stays valid and is returned, or no_socket when there was none.
        if (opened == platform::no_socket) return crash_;
        platform::close_local_datagram(crash_);
        crash_ = opened;
        return crash_;
    }
    std::string describe() const override { return path_; }

private:
    std::string path_;
    bool journal_;
    platform::SocketHandle socket_ = platform::no_socket;
    platform::SocketHandle crash_ = platform::no_socket;
};

// Resolves host and port within the time limit.
template <typename Protocol>
bool resolve(asio::io_context& io, const std::string& host, const std::string& port,
             int32_t timeout_ms, typename Protocol::resolver::results_type& results,
             std::string& error) {
    typename Protocol::resolver resolver(io);
    bool done = false;
    boost::system::error_code code;
    // The port arrives as decimal digits, and numeric_service keeps the resolver from looking it
    // up as a service name. The lambda captures by reference, which is sound because
    // run_until_done() does not return before the handler has run.
    resolver.async_resolve(
        host, port, Protocol::resolver::numeric_service,
        [&](const boost::system::error_code& ec, typename Protocol::resolver::results_type r) {
            code = ec;
            results = std::move(r);
            done = true;
        });
    if (!run_until_done(io, done, timeout_ms, [&] { resolver.cancel(); })) {
        error = "cannot resolve " + host + ": timed out";
        return false;
    }
    // A lookup that finished with an error is reported apart from a timeout. `results` may be used
    // after a true return, and then holds at least one endpoint.
    if (code) error = "cannot resolve " + host + ": " + code.message();
    return !code;
}

// Sends each message as one datagram over a connected socket. Connecting exchanges no packets: it
// fixes the destination and lets the system report refusals, so open() can succeed with nobody
// listening.
class UdpTransport : public Transport {
public:
    UdpTransport(std::string host, int32_t port) : host_(std::move(host)), port_(port) {}
    bool open(int32_t timeout_ms, std::string& error) override {
        close();
        udp::resolver::results_type results;
        if (!resolve<udp>(io_, host_, std::to_string(port_), timeout_ms, results, error))
            return false;
        boost::system::error_code code;
        // The first resolved endpoint is the one used, and its protocol decides between IPv4 and
        // IPv6. There is no attempt at the others, as a UDP connect would not show whether one
        // answers.
        socket_.open(results.begin()->endpoint().protocol(), code);
        if (!code) socket_.connect(results.begin()->endpoint(), code);
        if (code) {
            error = code.message();
            close();
            return false;
        }
        // Stored last, after the connect has succeeded, so that crash_socket() can connect to the
        // same address without another lookup.
        endpoint_ = results.begin()->endpoint();
        return true;
    }
    void close() override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    bool send(const std::string& wire, int32_t, std::string& error) override {
        boost::system::error_code code;
        socket_.send(asio::buffer(wire), 0, code);
        // A refused earlier datagram is reported on a later send: that one is still sent.
        if (code == asio::error::connection_refused) socket_.send(asio::buffer(wire), 0, code);
        if (code) error = code.message();
        return !code;
    }
    platform::SocketHandle crash_socket(bool fresh) override {
        if (crash_.is_open() && !fresh)
            return static_cast<platform::SocketHandle>(crash_.native_handle());
        // `endpoint_` belongs to the current link only while `socket_` is open, since a failed
        // open() closes it. Without a link there is no known address to connect to.
        if (!socket_.is_open()) return platform::no_socket;
        boost::system::error_code code;
        crash_.close(code);
        crash_.open(endpoint_.protocol(), code);
        if (!code) crash_.connect(endpoint_, code);
        if (code) return platform::no_socket;
        return static_cast<platform::SocketHandle>(crash_.native_handle());
    }
    std::string describe() const override { return "udp " + host_ + ":" + std::to_string(port_); }

private:
    std::string host_;
    int32_t port_;
    asio::io_context io_;
    udp::socket socket_{io_};
    udp::socket crash_{io_};
    udp::endpoint endpoint_;
};

// A connected, non-blocking check of a stream socket: true when the peer has closed it.
bool stream_closed(tcp::socket& socket) {
    if (!socket.is_open()) return true;
    char byte = 0;
    boost::system::error_code code;
    socket.non_blocking(true, code);
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, code);
    boost::system::error_code ignored;
    // Puts the socket back into blocking mode whatever the peek returned; `code` is kept apart so
    // that this call cannot overwrite the result.
    socket.non_blocking(false, ignored);
    if (code == asio::error::would_block || code == asio::error::try_again) return false;
    return static_cast<bool>(code);
}

// Keeps one connection for the log stream and a separate one for crash reports, both made by
// connect() and both driven by the same `io_`.
class TcpTransport : public Transport {
public:
    TcpTransport(std::string host, int32_t port) : host_(std::move(host)), port_(port) {}
    bool open(int32_t timeout_ms, std::string& error) override {
        close();
        return connect(socket_, timeout_ms, error);
    }
    void close() override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    bool peer_closed() override { return stream_closed(socket_); }
    bool send(const std::string& wire, int32_t timeout_ms, std::string& error) override {
        bool done = false;
        boost::system::error_code code;
        // async_write() goes on until the whole message is written or an error occurs, so a
        // partial write is not mistaken for success. `wire` is not copied and must live until the
        // handler has run, which run_until_done() ensures.
        asio::async_write(socket_, asio::buffer(wire),
                          [&](const boost::system::error_code& ec, size_t) {
                              code = ec;
                              done = true;
                          });
        // Closing the socket aborts the pending write. Part of the frame may already be with the
        // peer, so the connection cannot carry another message: the next frame would be read as
        // the rest of this one.
        if (!run_until_done(io_, done, timeout_ms, [&] { close(); })) {
            error = "send timed out";
            return false;
        }
        if (code) error = code.message();
        return !code;
    }
    platform::SocketHandle crash_socket(bool fresh) override {
        if (crash_.is_open() && !fresh)
            return static_cast<platform::SocketHandle>(crash_.native_handle());
        std::string ignored;
        // Looks up the host again and makes a new connection, with 1000 ms for the lookup and 1000
        // ms for the connect. This blocks the caller and runs `io_`, so it belongs on the sender
        // thread and not inside a crash handler.
        if (!connect(crash_, 1000, ignored)) return platform::no_socket;
        return static_cast<platform::SocketHandle>(crash_.native_handle());
    }
    std::string describe() const override { return "tcp " + host_ + ":" + std::to_string(port_); }

private:
    // Shared by open() and crash_socket(); `socket` is the one to replace. The lookup comes before
    // the close, so a name that cannot be resolved leaves an existing connection of that socket
    // untouched.
    bool connect(tcp::socket& socket, int32_t timeout_ms, std::string& error) {
        tcp::resolver::results_type results;
        if (!resolve<tcp>(io_, host_, std::to_string(port_), timeout_ms, results, error))
            return false;
        boost::system::error_code ignored;
        socket.close(ignored);
        bool done = false;
        boost::system::error_code code;
        // Tries the resolved endpoints in turn until one accepts, so a host with both IPv6 and
        // IPv4 addresses is reached if either works. The limit covers all the attempts together.
        asio::async_connect(socket, results,
                            [&](const boost::system::error_code& ec, const tcp::endpoint&) {
                                code = ec;
                                done = true;
                            });
        if (!run_until_done(io_, done, timeout_ms, [&] { socket.close(ignored); })) {
            error = "cannot connect to " + host_ + ":" + std::to_string(port_) + ": timed out";
            return false;
        }
        if (code) {
            error =
                "cannot connect to " + host_ + ":" + std::to_string(port_) + ": " + code.message();
            socket.close(ignored);
            return false;
        }
        // Turns off Nagle's algorithm, so a short message is not held back while earlier data
        // awaits its acknowledgement. An error is ignored because the connection works without it.
        socket.set_option(tcp::no_delay(true), ignored);
        return true;
    }

    std::string host_;
    int32_t port_;
    asio::io_context io_;
    tcp::socket socket_{io_};
    tcp::socket crash_{io_};
};

#ifndef UTILS_NO_TLS
// Uses TCP with a TLS session that is built anew on each open(). It does not override
// crash_socket(), so callers get no_socket from the base class and no crash report can go over
// this link in that way.
class TlsTransport : public Transport {
public:
    // `name_` is what the certificate must match, while the connection itself goes to
    // `options_.host`. A server reached by address can thus be checked by its name through
    // `server_name`. Port 0 becomes 6514.
    explicit TlsTransport(const TransportSettings& options)
        : options_(options),
          name_(options.server_name.empty() ? options.host : options.server_name),
          port_(options.port == 0 ? 6514 : options.port) {}

    bool open(int32_t timeout_ms, std::string& error) override {
        close();
        boost::system::error_code code;
        // A new context for each open() reads the certificate files again, so replaced files take
        // effect at the next reconnect. Its settings must be complete before the stream is created
        // below, because the SSL object takes them over at that point.
        context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        context_->set_options(asio::ssl::context::default_workarounds |
                                  asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                  asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                              code);
        // Without verify_peer, an OpenSSL client would finish the handshake with any certificate,
        // and the CA files and name check below would have no effect on the outcome.
        context_->set_verify_mode(asio::ssl::verify_peer, code);
        // An empty `ca_file` selects OpenSSL's default certificate locations; otherwise the given
        // file is loaded.
        if (options_.ca_file.empty()) {
            context_->set_default_verify_paths(code);
        } else {
            context_->load_verify_file(options_.ca_file, code);
        }
        if (code) {
            error = "cannot load the CA certificates " + options_.ca_file + ": " + code.message();
            return false;
        }
        // The client certificate is optional. With an empty `key_file`, the private key is read
        // from the certificate file, so one PEM file can hold both.
        if (!options_.cert_file.empty()) {
            context_->use_certificate_chain_file(options_.cert_file, code);
            if (!code) {
                context_->use_private_key_file(
                    options_.key_file.empty() ? options_.cert_file : options_.key_file,
                    asio::ssl::context::pem, code);
            }
            if (code) {
                error = "cannot load the client certificate " + options_.cert_file + ": " +
                        code.message();
                return false;
            }
        }
        stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, *context_);
        SSL* const ssl = stream_->native_handle();
        // The certificate must carry the name (or address): OpenSSL checks it during the
        // verification, and reports a mismatch by name.
        boost::system::error_code not_address;
        // Parsed just to learn whether `name_` is an IP address; the value is dropped. Addresses
        // and host names are matched against different entries of a certificate, hence the two
        // calls below.
        asio::ip::make_address(name_, not_address);
        const int named = not_address
                              ? SSL_set1_host(ssl, name_.c_str())
                              : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name_.c_str());
        // Both calls return 1 on success. Going on after a failure would mean a handshake without
        // the name check, so open() stops here.
        if (named != 1) {
            error = "cannot check the name " + name_;
            close();
            return false;
        }
        // The server name goes out for servers that pick their certificate by it.
        if (not_address) SSL_set_tlsext_host_name(ssl, name_.c_str());

        tcp::resolver::results_type results;
        if (!resolve<tcp>(io_, options_.host, std::to_string(port_), timeout_ms, results, error)) {
            close();
            return false;
        }
        bool done = false;
        asio::async_connect(stream_->lowest_layer(), results,
                            [&](const boost::system::error_code& ec, const tcp::endpoint&) {
                                code = ec;
                                done = true;
                            });
        // The cancel step closes the socket but keeps `stream_`, which the pending operation still
        // uses. The full close() follows once run_until_done() has let the handlers finish.
        if (!run_until_done(io_, done, timeout_ms, [&] { lowest_close(); }) || code) {
            error = "cannot connect to " + options_.host + ":" + std::to_string(port_) + ": " +
                    (code ? code.message() : std::string("timed out"));
            close();
            return false;
        }
        boost::system::error_code ignored;
        stream_->lowest_layer().set_option(tcp::no_delay(true), ignored);
        done = false;
        stream_->async_handshake(asio::ssl::stream_base::client,
                                 [&](const boost::system::error_code& ec) {
                                     code = ec;
                                     done = true;
                                 });
        if (!run_until_done(io_, done, timeout_ms, [&] { lowest_close(); }) || code) {
            error = "TLS handshake with " + options_.host + ":" + std::to_string(port_) + " (" +
                    name_ + ") failed: " + (code ? code.message() : std::string("timed out"));
            // Adds the reason why the certificate was refused, for example that it has expired,
            // since the handshake error alone is general. It must be read before close() destroys
            // the SSL object.
            const long verify = SSL_get_verify_result(stream_->native_handle());
            if (verify != X509_V_OK) {
                error += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            }
            close();
            return false;
        }
        return true;
    }
    void close() override {
        lowest_close();
        // The stream goes before the context it was built from. The members are declared in the
        // order `io_`, `context_`, `stream_`, so the destructor also takes them down in the
        // reverse, correct order.
        stream_.reset();
        context_.reset();
    }
    bool peer_closed() override {
        if (!stream_) return true;
        tcp::socket& socket = stream_->next_layer();
        boost::system::error_code code;
        // Waiting bytes do not prove that the link is alive: they may be an alert that ends the
        // session. A plain peek would see data and report the connection as open, so TLS has to
        // process them first.
        if (socket.available(code) > 0) {
            // Records are waiting (a session ticket, an alert): let TLS read them.
            char discard[512];
            socket.non_blocking(true, code);
            // Reads until an error ends the loop, throwing away application data in pieces of up
            // to 512 bytes. would_block or try_again means that the waiting records are used up
            // and the session goes on; anything else, such as end of file, means it is over.
            do {
                stream_->read_some(asio::buffer(discard), code);
            } while (!code);
            boost::system::error_code ignored;
            socket.non_blocking(false, ignored);
            if (code != asio::error::would_block && code != asio::error::try_again) return true;
        }
        // Looks at the TCP socket below TLS, which also covers a close that arrived without any
        // TLS record, and a socket that lowest_close() closed after a timed-out send.
        return stream_closed(socket);
    }
    bool send(const std::string& wire, int32_t timeout_ms, std::string& error) override {
        // `stream_` is null before the first open(), after close() and after a failed open(), so
        // this check keeps the write below from using a null pointer.
        if (!stream_) {
            error = "not connected";
            return false;
        }
        bool done = false;
        boost::system::error_code code;
        asio::async_write(*stream_, asio::buffer(wire),
                          [&](const boost::system::error_code& ec, size_t) {
                              code = ec;
                              done = true;
                          });
        if (!run_until_done(io_, done, timeout_ms, [&] { lowest_close(); })) {
            error = "send timed out";
            return false;
        }
        if (code) error = code.message();
        return !code;
    }
    std::string describe() const override {
        return "tls " + options_.host + ":" + std::to_string(port_);
    }

private:
    // Closes the TCP socket alone, which aborts pending operations with an error. It leaves
    // `stream_` in place so that their handlers can still run; the cancel steps must use this and
    // not close(), which would destroy the stream under them.
    void lowest_close() {
        if (!stream_) return;
        boost::system::error_code ignored;
        stream_->lowest_layer().close(ignored);
    }

    TransportSettings options_;
    std::string name_;
    int32_t port_;
    asio::io_context io_;
    std::unique_ptr<asio::ssl::context> context_;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
};
#endif

}  // namespace

// Names are matched exactly, so "TCP" is refused. A build without TLS still knows "tls" and gives
// it its own message, which separates a missing feature from a misspelt name.
TransportKind transport_kind(const std::string& name) {
    if (name == "syslog") return TransportKind::local_syslog;
    if (name == "journal") return TransportKind::journal;
    if (name == "udp") return TransportKind::udp;
    if (name == "tcp") return TransportKind::tcp;
#ifndef UTILS_NO_TLS
    if (name == "tls") return TransportKind::tls;
#else
    if (name == "tls") throw std::invalid_argument("forwarder: TLS is not available in this build");
#endif
    throw std::invalid_argument("forwarder: unknown transport '" + name + "'");
}

// Stream links keep no message boundaries, so their messages need framing before send(); on the
// datagram kinds one send is one message.
bool is_stream(TransportKind kind) {
    return kind == TransportKind::tcp || kind == TransportKind::tls;
}

// Fills in the defaults: an empty `socket_path` gives the usual system socket, and port 0 gives
// 514 for UDP and TCP. The default port for TLS is set in the TlsTransport constructor.
std::unique_ptr<Transport> make_transport(TransportKind kind, const TransportSettings& options) {
    switch (kind) {
    case TransportKind::local_syslog:
        return std::make_unique<LocalTransport>(
            options.socket_path.empty() ? "/dev/log" : options.socket_path, false);
    case TransportKind::journal:
        return std::make_unique<LocalTransport>(
            options.socket_path.empty() ? "/run/systemd/journal/socket" : options.socket_path,
            true);
    case TransportKind::udp:
        return std::make_unique<UdpTransport>(options.host, options.port == 0 ? 514 : options.port);
    case TransportKind::tcp:
        return std::make_unique<TcpTransport>(options.host, options.port == 0 ? 514 : options.port);
    case TransportKind::tls:
#ifndef UTILS_NO_TLS
        return std::make_unique<TlsTransport>(options);
#else
        // The kind exists in the enum even without TLS support, so this case leaves the switch and
        // ends in the exception below.
        break;
#endif
    }
    throw std::invalid_argument("forwarder: transport not available");
}

}  // namespace utils::forward
