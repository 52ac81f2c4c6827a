// devsim: a simulated device log service for the demo, the tests and the benchmarks.
//
// Listens on a loopback address and port, reads and checks the 256-byte request of each
// connection and then serves the behaviour chosen by --mode. Run with --help for the options.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devsim_options.hpp"

// mingw-w64 checks printf formats against its C99 printf (%zu), not the system's.
#ifdef __MINGW_PRINTF_FORMAT
#define DEVSIM_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define DEVSIM_PRINTF_FORMAT printf
#endif

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using devsim::After;
using devsim::Mode;
using devsim::Options;

constexpr std::size_t kRequestSize = 256;
constexpr const char kRequestText[] = "KorvanaCloudPluginLog";

// Checks a request block; returns an empty text when it is well formed, else the reason.
// On success `number` holds the number behind the fixed text.
std::string check_request(const std::array<char, kRequestSize>& block, long long& number) {
    const std::size_t prefix = sizeof kRequestText - 1;
    if (std::memcmp(block.data(), kRequestText, prefix) != 0) return "fixed text missing";
    std::size_t i = prefix;
    const bool negative = block[i] == '-';
    if (negative) ++i;
    const std::size_t digits_start = i;
    long long value = 0;
    while (i < block.size() && block[i] >= '0' && block[i] <= '9') {
        if (i - digits_start >= 10) return "number too long";
        value = value * 10 + (block[i] - '0');
        ++i;
    }
    const std::size_t digits = i - digits_start;
    if (digits == 0) return "no number";
    if (digits > 1 && block[digits_start] == '0') return "leading zero";
    if (negative && value == 0) return "negative zero";
    for (; i < block.size(); ++i) {
        if (block[i] != '\0') return "byte " + std::to_string(i) + " after the number is not zero";
    }
    number = negative ? -value : value;
    return {};
}

std::string to_hex(const char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The key under which the kernel lists an IPv4 endpoint in /proc/net/tcp.
std::string proc_key(const tcp::endpoint& ep) {
    const auto bytes = ep.address().to_v4().to_bytes();
    std::uint32_t raw = 0;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    char key[32];
    std::snprintf(key, sizeof key, "%08X:%04X", static_cast<unsigned>(raw),
                  static_cast<unsigned>(ep.port()));
    return key;
}

// True when every byte sent on the connection `local` -> `peer` has been read by the peer's
// program (both ends on this machine). False while bytes are in flight or unread, and when the
// connection is not listed (IPv6, or no /proc).
bool peer_has_read_all(const tcp::endpoint& local, const tcp::endpoint& peer) {
    if (!local.address().is_v4() || !peer.address().is_v4()) return false;
    std::FILE* f = std::fopen("/proc/net/tcp", "re");
    if (!f) return false;
    const std::string ours = proc_key(local);
    const std::string theirs = proc_key(peer);
    bool our_queue_empty = false;
    bool their_queue_empty = false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char a[64], b[64];
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %63s %63s %*x %lx:%lx", a, b, &tx, &rx) != 4) continue;
        if (ours == a && theirs == b) our_queue_empty = tx == 0;
        if (theirs == a && ours == b) their_queue_empty = rx == 0;
    }
    std::fclose(f);
    return our_queue_empty && their_queue_empty;
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, tcp::socket socket, long id);
    void start();

private:
    void on_request(const error_code& ec, std::size_t n);
    void serve();
    void send_chunk(std::size_t index);
    void wait_until_read(std::size_t next, Clock::time_point give_up);
    void finish_script();
    void demo_step();
    void flood_more();
    void half_close_and_drain();
    void drain();
    void reset();
    void finish();

    Server& server_;
    const Options& options_;
    tcp::socket socket_;
    boost::asio::steady_timer timer_;
    const long id_;
    const Clock::time_point started_ = Clock::now();
    std::array<char, kRequestSize> request_{};
    std::array<char, 4096> scratch_{};
    std::string line_;
    long long level_ = 0;
    unsigned long long sent_ = 0;
    std::size_t demo_step_ = 0;
    bool finished_ = false;
};

class Server {
public:
    explicit Server(const Options& options)
        : options_(options),
          acceptor_(io_),
          limit_timer_(io_),
          signals_(io_, SIGINT, SIGTERM),
          flood_block_(256 * 1024) {
        const auto address = boost::asio::ip::make_address(options.address);
        if (!address.is_loopback()) {
            throw std::invalid_argument("not a loopback address: " + options.address);
        }
        const tcp::endpoint endpoint(address, options.port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        if (options.report == "-") {
            report_ = stdout;
        } else if (!options.report.empty()) {
            report_ = std::fopen(options.report.c_str(), "ae");
            if (!report_) throw std::runtime_error("cannot open report file " + options.report);
        }
        static const char pattern[] = "flood line of the simulated device log, 0123456789 abcdef\n";
        for (std::size_t i = 0; i < flood_block_.size(); ++i) {
            flood_block_[i] = pattern[i % (sizeof pattern - 1)];
        }
    }

    ~Server() {
        if (report_ && report_ != stdout) std::fclose(report_);
    }

    int run() {
        signals_.async_wait([this](const error_code& ec, int) {
            if (!ec) io_.stop();
        });
        if (options_.time_limit > 0) {
            limit_timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(options_.time_limit)));
            limit_timer_.async_wait([this](const error_code& ec) {
                if (!ec) io_.stop();
            });
        }
        accept();
        io_.run();
        if (report_) std::fflush(report_);
        return 0;
    }

    void report(const char* format, ...) __attribute__((format(DEVSIM_PRINTF_FORMAT, 2, 3))) {
        if (!report_) return;
        va_list args;
        va_start(args, format);
        std::vfprintf(report_, format, args);
        va_end(args);
        std::fputc('\n', report_);
        std::fflush(report_);
    }

    void session_ended() {
        --live_;
        if (!acceptor_.is_open() && live_ == 0) io_.stop();
    }

    boost::asio::io_context& io() { return io_; }
    const Options& options() const { return options_; }
    const std::vector<char>& flood_block() const { return flood_block_; }

private:
    void accept() {
        acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
            if (ec) {
                if (ec != boost::asio::error::operation_aborted) {
                    std::fprintf(stderr, "devsim: accept: %s\n", ec.message().c_str());
                    accept();
                }
                return;
            }
            ++accepted_;
            ++live_;
            const bool last = options_.connections > 0 && accepted_ >= options_.connections;
            if (last) acceptor_.close();
            std::make_shared<Session>(*this, std::move(socket), accepted_)->start();
            if (!last) accept();
        });
    }

    const Options& options_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    boost::asio::steady_timer limit_timer_;
    boost::asio::signal_set signals_;
    std::FILE* report_ = nullptr;
    std::vector<char> flood_block_;
    long accepted_ = 0;
    long live_ = 0;
};

Session::Session(Server& server, tcp::socket socket, long id)
    : server_(server),
      options_(server.options()),
      socket_(std::move(socket)),
      timer_(server.io()),
      id_(id) {}

void Session::start() {
    error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    server_.report(
        "accept %ld %s", id_,
        ec ? "?" : (peer.address().to_string() + ":" + std::to_string(peer.port())).c_str());
    socket_.set_option(tcp::no_delay(true), ec);
    if (options_.mode == Mode::refuse) {
        finish();
        return;
    }
    if (options_.no_request) {
        serve();
        return;
    }
    boost::asio::async_read(socket_, boost::asio::buffer(request_),
                            [self = shared_from_this()](const error_code& read_ec, std::size_t n) {
                                self->on_request(read_ec, n);
                            });
}

void Session::on_request(const error_code& ec, std::size_t n) {
    if (ec) {
        std::fprintf(stderr, "devsim: connection %ld: short request (%zu bytes): %s\n", id_, n,
                     ec.message().c_str());
        server_.report("malformed %ld short request of %zu bytes", id_, n);
        finish();
        return;
    }
    server_.report("request %ld %s", id_, to_hex(request_.data(), request_.size()).c_str());
    long long number = 0;
    const std::string reason = check_request(request_, number);
    if (!reason.empty()) {
        std::fprintf(stderr, "devsim: connection %ld: malformed request: %s\n", id_,
                     reason.c_str());
        server_.report("malformed %ld %s", id_, reason.c_str());
        finish();
        return;
    }
    level_ = number - 1;
    serve();
}

void Session::serve() {
    switch (options_.mode) {
    case Mode::demo: demo_step(); break;
    case Mode::flood: flood_more(); break;
    default: send_chunk(0); break;
    }
}

void Session::send_chunk(std::size_t index) {
    if (index == options_.chunks.size()) {
        finish_script();
        return;
    }
    const std::string& chunk = options_.chunks[index];
    boost::asio::async_write(
        socket_, boost::asio::buffer(chunk),
        [self = shared_from_this(), index](const error_code& ec, std::size_t n) {
            if (ec) {
                self->finish();
                return;
            }
            self->sent_ += n;
            self->wait_until_read(index + 1, Clock::now() + std::chrono::seconds(2));
        });
}

// Waits until the client has read everything sent so far, so that the next chunk arrives as
// a chunk of its own; then waits --gap more and sends chunk `next`.
void Session::wait_until_read(std::size_t next, Clock::time_point give_up) {
    error_code ec;
    const tcp::endpoint local = socket_.local_endpoint(ec);
    const tcp::endpoint peer = ec ? tcp::endpoint() : socket_.remote_endpoint(ec);
    const bool read_all = !ec && peer_has_read_all(local, peer);
    if (!read_all && Clock::now() < give_up) {
        timer_.expires_after(std::chrono::milliseconds(2));
        timer_.async_wait([self = shared_from_this(), next, give_up](const error_code& timer_ec) {
            if (timer_ec) return;
            self->wait_until_read(next, give_up);
        });
        return;
    }
    if (next == options_.chunks.size()) {
        finish_script();
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(options_.gap_ms));
    timer_.async_wait([self = shared_from_this(), next](const error_code& timer_ec) {
        if (timer_ec) return;
        self->send_chunk(next);
    });
}

void Session::finish_script() {
    server_.report("delivered %ld %llu", id_, sent_);
    switch (options_.after) {
    case After::close: half_close_and_drain(); break;
    case After::silent: drain(); break;
    case After::reset: reset(); break;
    }
}

void Session::demo_step() {
    static const struct {
        int level;
        const char* text;
    } steps[][4] = {
        {{0, "INFO  cloud: plug-in started, version 2.4.1"},
         {2, "DEBUG config: loaded 14 settings from flash"},
         {3, "TRACE config: setting upload.interval=30"}},
        {{1, "INFO  net: link up, address acquired"}, {2, "DEBUG net: gateway answered in 3 ms"}},
        {{0, "INFO  cloud: connecting to the cloud service"},
         {2, "DEBUG tls: handshake started"},
         {3, "TRACE tls: cipher negotiated"},
         {2, "DEBUG tls: handshake done in 41 ms"}},
        {{0, "INFO  cloud: session established"}, {1, "INFO  sync: 3 records queued"}},
        {{2, "DEBUG sync: record 1 sent (212 bytes)"},
         {2, "DEBUG sync: record 2 sent (198 bytes)"},
         {2, "DEBUG sync: record 3 sent (305 bytes)"}},
        {{1, "WARN  sync: server slow to acknowledge, retrying"},
         {3, "TRACE sync: retry timer armed for 500 ms"}},
        {{1, "INFO  sync: all records acknowledged"}, {3, "TRACE heap: 61 KiB free"}},
        {{0, "INFO  cloud: heartbeat"}, {2, "DEBUG cloud: next heartbeat in 30 s"}},
    };
    // The first steps are the plug-in's start; the rest repeat for as long as the client stays.
    constexpr std::size_t kSteps = sizeof steps / sizeof steps[0];
    constexpr std::size_t kStartSteps = 4;
    const std::size_t index = demo_step_ < kStartSteps ? demo_step_
                                                       : kStartSteps + (demo_step_ - kStartSteps) %
                                                                           (kSteps - kStartSteps);
    ++demo_step_;
    const auto& step = steps[index];
    line_.clear();
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    for (const auto& entry : step) {
        if (!entry.text || entry.level > level_) continue;
        char line[160];
        std::snprintf(line, sizeof line, "%s.%03ld %s\n", stamp, millis, entry.text);
        line_ += line;
    }
    if (line_.empty()) {
        timer_.expires_after(std::chrono::milliseconds(options_.interval_ms));
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->demo_step();
        });
        return;
    }
    boost::asio::async_write(
        socket_, boost::asio::buffer(line_),
        [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) {
                self->finish();
                return;
            }
            self->timer_.expires_after(std::chrono::milliseconds(self->options_.interval_ms));
            self->timer_.async_wait([self](const error_code& timer_ec) {
                if (!timer_ec) self->demo_step();
            });
        });
}

void Session::flood_more() {
    const auto& block = server_.flood_block();
    const unsigned long long left = options_.flood_bytes - sent_;
    if (left == 0) {
        half_close_and_drain();
        return;
    }
    const std::size_t size =
        static_cast<std::size_t>(std::min<unsigned long long>(left, block.size()));
    boost::asio::async_write(socket_, boost::asio::buffer(block.data(), size),
                             [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                 self->sent_ += n;
                                 if (ec) {
                                     self->finish();
                                     return;
                                 }
                                 self->flood_more();
                             });
}

// Ends the stream cleanly: the client sees the end of the stream after the last byte, and
// the connection is closed only after the client has closed its side, so no reset can
// discard data the client has not read yet.
void Session::half_close_and_drain() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    drain();
}

void Session::drain() {
    socket_.async_read_some(
        boost::asio::buffer(scratch_),
        [self = shared_from_this()](const error_code& ec, std::size_t n) {
            if (!ec && n > 0) self->server_.report("extra %ld %zu", self->id_, n);
            if (ec) {
                const std::chrono::duration<double> took = Clock::now() - self->started_;
                self->server_.report("done %ld %llu %.6f", self->id_, self->sent_, took.count());
                self->finish();
                return;
            }
            self->drain();
        });
}

void Session::reset() {
    error_code ec;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    finish();
}

void Session::finish() {
    if (finished_) return;
    finished_ = true;
    error_code ec;
    timer_.cancel();
    socket_.close(ec);
    server_.report("closed %ld", id_);
    server_.session_ended();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = devsim::parse_options(argc, argv);
        Server server(options);
        return server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devsim: %s\n", e.what());
        return 2;
    }
}
