// logfetch: prints the log of a device's cloud-service plug-in as it streams in.
//
// Usage: logfetch HOST VERBOSITY
//
// Connects to TCP port 1555 on HOST, sends one 256-byte request block and copies every chunk
// the device sends to standard output. When an exchange ends, for whatever reason, it prints a
// banner with the reason and starts again at once, from name resolution. It ends only by a
// signal (SIGINT, SIGTERM and SIGHUP flush standard output first and exit with 128 + the
// signal number) or when closing a socket fails (one line on stderr, exit status 1). When
// standard output cannot take anything (a reader that stopped reading), a second such signal,
// or the first after about a second in which no output could be written, ends it at once with
// 128 + that signal number, whatever is still unwritten.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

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

// Writes to standard output, counted, so that a stalled output can be told from a slow one:
// each call hands the C library so little that it writes out at most one block of its buffer.
class Output {
public:
    // The counts of writes started and finished at one moment.
    struct Mark {
        unsigned long started;
        unsigned long finished;
    };

    // Every write to standard output goes through here, on the main thread.
    template <class Write>
    void write(Write&& write) {
        started_.fetch_add(1, std::memory_order_relaxed);
        write();
        finished_.fetch_add(1, std::memory_order_relaxed);
    }
    Mark mark() const {
        const unsigned long finished = finished_.load(std::memory_order_relaxed);
        return {started_.load(std::memory_order_relaxed), finished};
    }
    // True when a write was under way at `then` and no write has finished since.
    bool stalled_since(const Mark& then) const {
        return then.started > then.finished &&
               finished_.load(std::memory_order_relaxed) == then.finished;
    }

private:
    std::atomic<unsigned long> started_{0};
    std::atomic<unsigned long> finished_{0};
};

// Ends the tool on SIGINT, SIGTERM or SIGHUP. Waits for them on a thread of its own, because
// the main thread may be blocked in a write for good. The first signal asks the main thread to
// write out what it holds and exit; a second one, or a grace of about a second in which no
// output could be written, ends the process at once.
class SignalWatch {
public:
    SignalWatch(boost::asio::io_context& main_io, Output& output)
        : main_io_(main_io),
          output_(output),
          signals_(io_, LOGFETCH_SIGNALS),
          grace_(io_)
#ifndef _WIN32
          ,
          relay_in_(main_io)
#endif
    {
        // A signal must not interrupt a write to standard output that is waiting for room in a
        // pipe: the C library drops the block whose write fails, and with it part of the log.
        restart_interrupted_calls(SIGINT);
        restart_interrupted_calls(SIGTERM);
#ifndef _WIN32
        restart_interrupted_calls(SIGHUP);
        int ends[2];
        if (::pipe(ends) != 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "pipe");
        ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
        relay_in_.assign(ends[0]);
        relay_out_ = ends[1];
        // Read by the run loop's reactor, then queued behind the handlers already due: the
        // steps by which Boost.Asio hands a signal to a run loop here.
        relay_in_.async_read_some(
            boost::asio::buffer(&relayed_, 1), [this](const error_code& ec, std::size_t n) {
                if (ec || n != 1) return;
                const int signo = static_cast<unsigned char>(relayed_);
                boost::asio::post(main_io_, [this, signo] { exit_writing_out(signo); });
            });
#endif
        thread_ = std::thread([this] {
            signals_.async_wait([this](const error_code& ec, int signo) { on_first(ec, signo); });
            io_.run();
        });
#ifndef _WIN32
        // From here on only the watch thread takes them (threads started later inherit the
        // mask): a handler never waits for a write of the main thread to return, as it would
        // where a run-time defers handlers until the interrupted call is done.
        sigset_t ours;
        sigemptyset(&ours);
        for (int signo : {LOGFETCH_SIGNALS}) sigaddset(&ours, signo);
        pthread_sigmask(SIG_BLOCK, &ours, nullptr);
#endif
    }
    ~SignalWatch() {
        io_.stop();
        thread_.join();
#ifndef _WIN32
        ::close(relay_out_);
#endif
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    static constexpr std::chrono::milliseconds kGrace{1000};

    // On the main thread, in its run loop. The output is buffered and never flushed while the
    // tool runs; a signal that ends the tool must not lose the buffered tail of the device's log.
    void exit_writing_out(int signo) {
        output_.write([] { std::fflush(stdout); });
        std::_Exit(128 + signo);
    }

    void on_first(const error_code& ec, int signo) {
        if (ec) return;
#ifdef _WIN32
        // Boost.Asio hands signals to a run loop this way here.
        boost::asio::post(main_io_, [this, signo] { exit_writing_out(signo); });
#else
        // Through a pipe that the run loop's reactor watches: the loop comes to it as late as it
        // would come to the signal itself, after the reads already under way.
        const char number = static_cast<char>(signo);
        if (::write(relay_out_, &number, 1) != 1) {
            // The grace below still ends the tool.
        }
#endif
        signals_.async_wait([](const error_code& second_ec, int second) {
            if (!second_ec) std::_Exit(128 + second);
        });
        start_grace(signo);
    }

    void start_grace(int signo) {
        const Output::Mark mark = output_.mark();
        grace_.expires_after(kGrace);
        grace_.async_wait([this, signo, mark](const error_code& ec) {
            if (ec) return;
            if (output_.stalled_since(mark)) std::_Exit(128 + signo);
            start_grace(signo);  // the output moves, or the main thread is on its way out
        });
    }

    boost::asio::io_context& main_io_;
    Output& output_;
    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer grace_;
#ifndef _WIN32
    boost::asio::posix::stream_descriptor relay_in_;  // read by the main thread's run loop
    int relay_out_ = -1;
    char relayed_ = 0;
#endif
    std::thread thread_;
};

// The state of the whole run. Every member is touched only by the main thread, inside the
// run loop of `io_` or between two runs (the signal watch keeps to its own thread).
class LogFetcher {
public:
    LogFetcher(const char* host, int verbosity)
        : host_(host),
          verbosity_(verbosity),
          resolver_(io_),
          work_(boost::asio::make_work_guard(io_)),
          signal_watch_(io_, output_) {}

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
                output_.write([&] { std::printf("========== %s ==========\n", e.what()); });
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
        // In two halves: a call of at most half the stream's buffer writes out at most one
        // block, so that a call that does not return means the output takes nothing.
        const std::size_t half = length / 2;
        if (half > 0) output_.write([&] { std::fwrite(buffer_.data(), 1, half, stdout); });
        output_.write([&] { std::fwrite(buffer_.data() + half, 1, length - half, stdout); });
    }

    const char* const host_;
    const int verbosity_;
    boost::asio::io_context io_;
    tcp::resolver resolver_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    Output output_;
    SignalWatch signal_watch_;
    std::optional<tcp::socket> socket_;
    std::array<char, kRequestSize> request_{};
    std::array<char, kReadSize> buffer_{};
    bool non_blocking_ = false;  // reads of the current socket return at once when nothing waits
};

#ifndef _WIN32
// A standard descriptor that the caller closed would be the next one opened: the I/O service's
// own descriptor would then receive the device's text. The null device takes its place.
void fill_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    fill_closed_standard_descriptors();
#endif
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
