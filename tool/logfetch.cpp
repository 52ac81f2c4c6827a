// logfetch: prints the log of a device's cloud-service plug-in as it streams in.
//
// Usage: logfetch HOST VERBOSITY
//
// Connects to TCP port 1555 on HOST, sends one 256-byte request block and copies every chunk
// the device sends to standard output. When an exchange ends, for whatever reason, it prints a
// banner with the reason and starts again at once, from name resolution. It ends only by a
// signal (SIGINT, SIGTERM and SIGHUP flush standard output first and exit with 128 + the
// signal number) or when closing a socket fails (one line on stderr, exit status 1).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kService = "1555";
constexpr std::size_t kRequestSize = 256;
constexpr std::size_t kReadSize = 4096;
constexpr int kReadsPerTurn = 32;

#ifdef _WIN32
// Windows has no hang-up signal.
#define LOGFETCH_SIGNALS SIGINT, SIGTERM

// Signals do not interrupt system calls on Windows: nothing to restart.
void restart_interrupted_calls(int) {}
#else
#define LOGFETCH_SIGNALS SIGINT, SIGTERM, SIGHUP

// Keeps the installed handler of `signo` and makes the system calls it interrupts resume.
void restart_interrupted_calls(int signo) {
    struct sigaction action {};
    if (sigaction(signo, nullptr, &action) == 0) {
        action.sa_flags |= SA_RESTART;
        sigaction(signo, &action, nullptr);
    }
}
#endif

// The state of the whole run. Every member is touched only by the main thread, inside the
// run loop of `io_` or between two runs.
class LogFetcher {
public:
    LogFetcher(const char* host, int verbosity)
        : host_(host),
          verbosity_(verbosity),
          resolver_(io_),
          work_(boost::asio::make_work_guard(io_)),
          signals_(io_, LOGFETCH_SIGNALS) {
        // The output is buffered and never flushed while the tool runs; a signal that ends the
        // tool must not lose the buffered tail of the device's log.
        signals_.async_wait([](const error_code& ec, int signo) {
            if (ec) return;
            std::fflush(stdout);
            std::_Exit(128 + signo);
        });
        // A signal must not interrupt a write to standard output that is waiting for room in a
        // pipe: the C library drops the block whose write fails, and with it part of the log.
        restart_interrupted_calls(SIGINT);
        restart_interrupted_calls(SIGTERM);
#ifndef _WIN32
        restart_interrupted_calls(SIGHUP);
#endif
    }

    // Runs attempts forever. Throws boost::system::system_error when closing a socket fails.
    [[noreturn]] void run_forever() {
        for (;;) {
            resolver_.async_resolve(
                host_, kService, tcp::resolver::address_configured,
                [this](const error_code& ec, const tcp::resolver::results_type& results) {
                    on_resolve(ec, results);
                });
            socket_.emplace(io_);
            try {
                io_.run();
            } catch (const std::exception& e) {
                std::printf("========== %s ==========\n", e.what());
            }
            error_code ec;
            socket_->close(ec);
            if (ec) throw boost::system::system_error(ec, "close");
            io_.restart();
            socket_.reset();
        }
    }

private:
    void on_resolve(const error_code& ec, const tcp::resolver::results_type& results) {
        if (ec || results.empty()) throw std::runtime_error("can't resolve host");
        // Only the first endpoint is tried; the connect opens the socket for its address family.
        socket_->async_connect(results.begin()->endpoint(),
                               [this](const error_code& connect_ec) { on_connect(connect_ec); });
    }

    void on_connect(const error_code& ec) {
        if (ec) throw std::runtime_error("Korvana Cloud service doesn't work on device");
        // The block is a member because a write cancelled by the close of the socket completes only
        // in the next run of the service, and until then the block must stay as it is. Computed in
        // 64 bits: verbosity + 1 does not overflow for the largest verbosity.
        request_.fill(0);
        std::snprintf(request_.data(), request_.size(), "KorvanaCloudPluginLog%lld",
                      static_cast<long long>(verbosity_) + 1);
        // A failed write shows through the reads that follow.
        boost::asio::async_write(*socket_, boost::asio::buffer(request_),
                                 [](const error_code&, std::size_t) {});
        error_code mode_ec;
        socket_->non_blocking(true, mode_ec);
        non_blocking_ = !mode_ec;
        start_read();
    }

    void start_read() {
        socket_->async_read_some(boost::asio::buffer(buffer_),
                                 [this](const error_code& ec, std::size_t n) { on_read(ec, n); });
    }

    // Prints the chunk a read completed with and reads on. While more of the stream is waiting,
    // up to kReadsPerTurn further chunks are read and printed at once, without a round through
    // the run loop (which polls the reactor once per round); then the next read is asynchronous
    // again, so that a signal is handled within a few chunks even under a flood.
    void on_read(error_code ec, std::size_t n) {
        for (int turn = 0;; ++turn) {
            if (ec || n == 0) throw std::runtime_error("communication stopped");
            print_chunk(n);
            if (!non_blocking_ || turn == kReadsPerTurn) break;
            n = socket_->read_some(boost::asio::buffer(buffer_), ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
        }
        start_read();
    }

    // The chunk is text: it ends at its first zero byte, if it has one.
    void print_chunk(std::size_t n) {
        const void* zero = std::memchr(buffer_.data(), 0, n);
        const std::size_t length =
            zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer_.data()) : n;
        std::fwrite(buffer_.data(), 1, length, stdout);
    }

    const char* const host_;
    const int verbosity_;
    boost::asio::io_context io_;
    tcp::resolver resolver_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::signal_set signals_;
    std::optional<tcp::socket> socket_;
    std::array<char, kRequestSize> request_{};
    std::array<char, kReadSize> buffer_{};
    bool non_blocking_ = false;  // reads of the current socket return at once when nothing waits
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("Host and verbosity should be specified\n");
        std::printf("Example:\n %s 192.168.1.2 2", argv[0] ? argv[0] : "");
        return -1;
    }
    try {
        LogFetcher fetcher(argv[1], std::atoi(argv[2]));
        fetcher.run_forever();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "logfetch: %s\n", e.what());
        return 1;
    }
}
