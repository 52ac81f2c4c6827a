// log_info_quiet into the global Logger's file with one Forwarder attached, beside the same
// call without one:
//   - no forwarder;
//   - a listener that does nothing (the logger's own hand-over to a listener);
//   - a TCP forwarder whose collector is up (a thread that accepts and reads everything);
//   - a TCP forwarder whose collector is down (nothing listens: the queue fills and drops).
// Then the hand-over alone beside one copy of the line. The caller's extra cost is the copy of the
// line into the queue; the sending is the forwarder's thread's.
// Last, the distribution of on_entry's times (p50, p99, p99.9, max) while a collector of the
// bench's own keeps breaking the link: it reads a while, stops reading, closes and accepts again,
// so that the sender keeps resending and reconnecting.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include "utils/base/log_front_internal.hpp"
#include "utils/forwarders.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string bench_dir() {
    static const std::string dir = [] {
        const auto path = boost::filesystem::temp_directory_path() /
                          boost::filesystem::unique_path("forward-bench-%%%%-%%%%");
        boost::filesystem::create_directories(path);
        return path.string();
    }();
    return dir;
}

// A collector on a free loopback port that reads and discards everything, until destroyed.
class SinkCollector {
public:
    SinkCollector() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            boost::system::error_code code;
            tcp::socket socket(io_);
            acceptor_.accept(socket, code);
            char buffer[65536];
            while (!code && !stop_) socket.read_some(asio::buffer(buffer), code);
        });
    }
    ~SinkCollector() {
        stop_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
    }
    int port() const { return port_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port with nothing listening on it.
int closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// A listener that does nothing: what the logger's hand-over costs without a forwarder's copy.
class NullListener : public utils::LogListener {
public:
    void on_entry(const utils::LogEntry& entry) override {
        benchmark::DoNotOptimize(entry.text.data());
    }
};

enum class Collector { none, null_listener, up, down };

void log_info_quiet_run(benchmark::State& state, Collector collector) {
    utils::detail::reset_log_front();
    utils::Logger logger(bench_dir(), bench_dir(), "forward.log", uint64_t{256} << 20, 0, "");
    utils::set_global_logger(&logger);
    std::unique_ptr<SinkCollector> sink;
    std::shared_ptr<utils::Forwarder> forwarder;
    auto null_listener = std::make_shared<NullListener>();
    if (collector == Collector::null_listener) logger.add_listener(null_listener);
    if (collector == Collector::up || collector == Collector::down) {
        utils::ForwarderOptions options;
        options.transport = "tcp";
        options.host = "127.0.0.1";
        options.drain_ms = 0;
        if (collector == Collector::up) {
            sink = std::make_unique<SinkCollector>();
            options.port = sink->port();
        } else {
            options.port = closed_port();
        }
        forwarder = std::make_shared<utils::Forwarder>(options);
        logger.add_listener(forwarder);
    }
    long i = 0;
    for (auto _ : state) utils::log_info_quiet("forwarded message number %ld\n", i++);
    state.SetItemsProcessed(state.iterations());
    if (forwarder) {
        const utils::Forwarder::Counts counts = forwarder->counts();
        state.counters["dropped"] = static_cast<double>(counts.dropped);
        logger.remove_listener(forwarder);
    }
    forwarder.reset();
    utils::set_global_logger(nullptr);
}

void BM_log_info_quiet_no_forwarder(benchmark::State& state) {
    log_info_quiet_run(state, Collector::none);
}
void BM_log_info_quiet_null_listener(benchmark::State& state) {
    log_info_quiet_run(state, Collector::null_listener);
}
void BM_log_info_quiet_forwarder_up(benchmark::State& state) {
    log_info_quiet_run(state, Collector::up);
}
void BM_log_info_quiet_forwarder_down(benchmark::State& state) {
    log_info_quiet_run(state, Collector::down);
}
BENCHMARK(BM_log_info_quiet_no_forwarder)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_log_info_quiet_null_listener)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_log_info_quiet_forwarder_up)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_log_info_quiet_forwarder_down)->Repetitions(3)->ReportAggregatesOnly(true);

// The hand-over alone: Forwarder::on_entry of a typical line (collector down, so the queue stays
// full and drops), beside one copy of the same line into a new string.
const std::string typical_line = "forwarded message number 1234567 from the benchmark\n";

void BM_copy_of_line(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy = typical_line;
        benchmark::DoNotOptimize(copy.data());
    }
}
void BM_forwarder_on_entry_down(benchmark::State& state) {
    utils::ForwarderOptions options;
    options.transport = "tcp";
    options.host = "127.0.0.1";
    options.port = closed_port();
    options.drain_ms = 0;
    utils::Forwarder forwarder(options);
    const utils::LogEntry entry{utils::log_level_info, 0, 1, typical_line};
    for (auto _ : state) forwarder.on_entry(entry);
}
BENCHMARK(BM_copy_of_line)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_forwarder_on_entry_down)->Repetitions(3)->ReportAggregatesOnly(true);

// A collector that accepts a connection, reads `read_bytes` of it, stops reading for `stall_ms`,
// closes it and accepts the next, until destroyed.
class BreakingCollector {
public:
    BreakingCollector(size_t read_bytes, int stall_ms)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, read_bytes, stall_ms] {
            char buffer[65536];
            while (!stop_) {
                boost::system::error_code code;
                tcp::socket socket(io_);
                acceptor_.accept(socket, code);
                if (code) return;
                size_t read = 0;
                while (!code && !stop_ && read < read_bytes)
                    read += socket.read_some(asio::buffer(buffer), code);
                std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
                socket.close(code);
                ++breaks_;
            }
        });
    }
    ~BreakingCollector() {
        stop_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // Unblocks an accept that is still waiting.
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port_)),
                     ignored);
        thread_.join();
    }
    int port() const { return port_; }
    uint64_t breaks() const { return breaks_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> breaks_{0};
    std::thread thread_;
};

// The distribution of `call`'s times, one call every 2 us (spinning between calls), each timed on
// its own, as counters in microseconds.
template <typename Call>
void paced_call_times(benchmark::State& state, Call&& call) {
    constexpr size_t calls = 200000;
    constexpr auto pace = std::chrono::microseconds(2);
    std::vector<double> call_us(calls);
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i) {
        while (std::chrono::steady_clock::now() < next) {
        }
        const auto before = std::chrono::steady_clock::now();
        call();
        const auto after = std::chrono::steady_clock::now();
        call_us[i] = std::chrono::duration<double, std::micro>(after - before).count();
        next = before + pace;
    }
    std::sort(call_us.begin(), call_us.end());
    state.counters["p50_us"] = call_us[calls / 2];
    state.counters["p99_us"] = call_us[calls * 99 / 100];
    state.counters["p999_us"] = call_us[calls * 999 / 1000];
    state.counters["max_us"] = call_us.back();
}

// on_entry's times while the link keeps breaking.
void BM_forwarder_on_entry_breaking(benchmark::State& state) {
    for (auto _ : state) {
        BreakingCollector collector(256 * 1024, 20);
        utils::ForwarderOptions options;
        options.transport = "tcp";
        options.host = "127.0.0.1";
        options.port = collector.port();
        options.drain_ms = 0;
        utils::Forwarder forwarder(options);
        const utils::LogEntry entry{utils::log_level_info, 0, 1, typical_line};
        paced_call_times(state, [&] { forwarder.on_entry(entry); });
        const utils::Forwarder::Counts counts = forwarder.counts();
        state.counters["breaks"] = static_cast<double>(collector.breaks());
        state.counters["resent"] = static_cast<double>(counts.resent);
        state.counters["dropped"] = static_cast<double>(counts.dropped);
    }
}
// The machine's floor for the same figures: one copy of the line, timed the same way.
void BM_copy_of_line_paced(benchmark::State& state) {
    for (auto _ : state) {
        paced_call_times(state, [&] {
            std::string copy = typical_line;
            benchmark::DoNotOptimize(copy.data());
        });
    }
}
BENCHMARK(BM_copy_of_line_paced)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_forwarder_on_entry_breaking)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
