// Logging into a file, every message distinct, one write per line:
//   - log_info_quiet through the global Logger, its repeat filter holding 600,000 records (in use,
//     with room) or full;
//   - log_info with stderr redirected to a file;
//   - the same work as log_info_quiet without the repeat filter (the message formatted, hashed
//     and stamped, then Logger::write): what the filter costs;
//   - the Logger's write alone (a ready line);
//   - spdlog's synchronous basic_file_sink_mt, flushed after every line, with the same stamp;
//   - a raw write(2) per line, the limit.
// Google Benchmark runs each on 1 and 8 threads, in rounds (5 by default, the order shuffled in
// each), and prints their aggregates. The ratios come from a side-by-side run: the contenders
// take turns, a batch of 40,000 lines each (160,000 on 8 threads), in an order shuffled in every
// round, so that the two batches of a ratio ran within seconds of each other on the same
// machine state; the median and the 10th and 90th percentiles over 11 rounds are printed.
// Afterwards:
//   - the time of single calls while 8 threads log distinct messages through a purge at a full
//     repeat filter (and at a full filter without a purge): worst, 99.9th percentile, median;
//   - the peak resident memory of a child process that logs 10 million distinct messages
//     through log_info_quiet, beside one that logs one message 10 million times.
// Options before the benchmark's own: --memory_messages=N (0 skips), --stall_calls=N per
// thread (0 skips), --paired_rounds=N (0 skips), --paired_batch=N lines on 1 thread.
//
// spdlog is used header-only (with fmt header-only) when its headers are present, so the
// program needs no library beyond utils and benchmark.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench_support.hpp"
#include "utils/base/log_front_internal.hpp"
#include "utils/base/message_format.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "utils/numbers.hpp"
#include "utils/time.hpp"

#if __has_include(<spdlog/spdlog.h>) && __has_include(<fmt/format.h>)
#define LOGGER_BENCH_SPDLOG 1
#ifndef FMT_HEADER_ONLY
#define FMT_HEADER_ONLY
#endif
#undef SPDLOG_COMPILED_LIB
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace fs = boost::filesystem;

// Log size limit: large enough that rotations are rare, small enough to bound the disk used.
constexpr uint64_t max_log_size = uint64_t{256} << 20;
// More distinct keys than the repeat filter has room for, and about half of what it holds while
// it stays exact.
constexpr int full_filter_keys = 2400000;
constexpr int half_filter_keys = 600000;

std::string& bench_dir() {
    static std::string dir;
    return dir;
}

// A new file `name` in the benchmark's directory, opened for appending.
int open_bench_file(const std::string& name) {
    return ::open((bench_dir() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                  0644);
}

// The line of message `i` of `thread` as the front end would make it, with a fixed stamp;
// returns its length.
size_t ready_line(char (&line)[128], int thread, long i) {
    const int n = std::snprintf(line, sizeof line,
                                "20240131 23:59:07 thread %d message number %ld\n", thread, i);
    return static_cast<size_t>(n);
}

// The limit: one write(2) of a ready line; false when less was written.
bool raw_write(int fd, int thread, long i) {
    char line[128];
    const size_t n = ready_line(line, thread, i);
    return ::write(fd, line, n) == static_cast<ssize_t>(n);
}

void logger_write(utils::Logger& logger, int thread, long i) {
    char line[128];
    ready_line(line, thread, i);
    logger.write(line);
}

// Puts `keys` distinct messages of the time `t` into an empty repeat filter.
void fill_repeat_filter(int keys, uint64_t t) {
    utils::detail::reset_log_front();
    char text[64];
    for (int i = 0; i < keys; ++i) {
        std::snprintf(text, sizeof text, "filler message number %d\n", i);
        utils::check_repeat(text, t);
    }
}

// log_info_quiet into the log file of the global Logger, the repeat filter holding `keys`
// records first: in use but with room (as in a process that has been logging a while), or full
// (as in one that logs more distinct messages than the filter holds).
void log_info_quiet_run(benchmark::State& state, int keys) {
    bench_support::log_info_quiet_into_global(
        state, bench_dir(), "utils.log", max_log_size,
        [keys] { fill_repeat_filter(keys, utils::time_now()); });
}

void BM_log_info_quiet(benchmark::State& state) { log_info_quiet_run(state, half_filter_keys); }
void BM_log_info_quiet_full_filter(benchmark::State& state) {
    log_info_quiet_run(state, full_filter_keys);
}

// log_info, its console line going to a file in place of stderr.
void BM_log_info_stderr_to_file(benchmark::State& state) {
    static std::unique_ptr<utils::Logger> logger;
    static int saved_stderr = -1;
    if (state.thread_index() == 0) {
        fill_repeat_filter(half_filter_keys, utils::time_now());
        logger = std::make_unique<utils::Logger>(bench_dir(), bench_dir(), "info.log", max_log_size,
                                                 0, "");
        utils::set_global_logger(logger.get());
        std::fflush(stderr);
        saved_stderr = ::dup(STDERR_FILENO);
        const int fd = open_bench_file("stderr.txt");
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    long i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) utils::log_info("thread %d message number %ld\n", thread, i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        utils::set_global_logger(nullptr);
        logger.reset();
        std::fflush(stderr);
        ::dup2(saved_stderr, STDERR_FILENO);
        ::close(saved_stderr);
    }
}

// What log_info_quiet does without the repeat filter: the stamp (made once a second), the
// message formatted after it and hashed as the filter's key, then Logger::write.
UTILS_PRINTF_FORMAT(2, 3)
void log_unfiltered(utils::Logger& logger, const char* format, ...) {
    thread_local int64_t stamp_second = -1;
    thread_local size_t stamp_length = 0;
    thread_local char stamp[32];
    char line[65536];
    const uint64_t t = utils::time_now();
    const auto second = static_cast<int64_t>(t / 1000000);
    if (second != stamp_second) {
        const time_t seconds = static_cast<time_t>(second);
        std::tm tm{};
        localtime_r(&seconds, &tm);
        stamp_length = std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S ", &tm);
        stamp_second = second;
    }
    std::memcpy(line, stamp, stamp_length);
    va_list args;
    va_start(args, format);
    utils::detail::format_message(line + stamp_length, sizeof line - stamp_length, format, args);
    va_end(args);
    const size_t length = std::strlen(line + stamp_length);
    benchmark::DoNotOptimize(utils::string_hash32(line + stamp_length, length));
    logger.write(line);
}

void BM_log_unfiltered(benchmark::State& state) {
    static std::unique_ptr<utils::Logger> logger;
    if (state.thread_index() == 0) {
        logger = std::make_unique<utils::Logger>(bench_dir(), bench_dir(), "unfiltered.log",
                                                 max_log_size, 0, "");
    }
    long i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) log_unfiltered(*logger, "thread %d message number %ld\n", thread, i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) logger.reset();
}

// The Logger alone, without the front end's stamp and repeat filter: a ready line per write.
void BM_logger_write(benchmark::State& state) {
    static std::unique_ptr<utils::Logger> logger;
    if (state.thread_index() == 0) {
        logger = std::make_unique<utils::Logger>(bench_dir(), bench_dir(), "write.log",
                                                 max_log_size, 0, "");
    }
    long i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) logger_write(*logger, thread, i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) logger.reset();
}

#ifdef LOGGER_BENCH_SPDLOG
// spdlog's synchronous file logger `name`, flushed after every line, with the same stamp.
std::shared_ptr<spdlog::logger> make_spdlog(const std::string& name, const std::string& file) {
    auto logger = spdlog::basic_logger_mt(name, bench_dir() + "/" + file, true);
    logger->set_pattern("%Y%m%d %H:%M:%S %v");
    logger->flush_on(spdlog::level::trace);
    return logger;
}

void BM_spdlog_file(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        logger = make_spdlog("bench", "spdlog.log");
    }
    long i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) logger->info("thread {} message number {}", thread, i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        spdlog::drop("bench");
        logger.reset();
    }
}
#endif

void BM_raw_write(benchmark::State& state) {
    static int fd = -1;
    if (state.thread_index() == 0) {
        fd = open_bench_file("raw.log");
    }
    long i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) {
        if (!raw_write(fd, thread, i++)) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ::close(fd);
        fd = -1;
    }
}

BENCHMARK(BM_log_info_quiet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_log_info_quiet_full_filter)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_log_info_stderr_to_file)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_log_unfiltered)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_logger_write)->Threads(1)->Threads(8)->UseRealTime();
#ifdef LOGGER_BENCH_SPDLOG
BENCHMARK(BM_spdlog_file)->Threads(1)->Threads(8)->UseRealTime();
#endif
BENCHMARK(BM_raw_write)->Threads(1)->Threads(8)->UseRealTime();

// The console report: the aggregates of the rounds only.
class AggregateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> aggregates;
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate) aggregates.push_back(run);
        }
        ConsoleReporter::ReportRuns(aggregates.empty() ? runs : aggregates);
    }
};

// Runs `lines` calls of `log` spread over `threads` threads, each call with a number of its own
// (from `sequence` on); returns the seconds from the start signal to the last thread's end.
double timed_batch(int threads, long lines, const std::function<void(int, long)>& log,
                   long& sequence) {
    const long per_thread = lines / threads;
    const long base = sequence;
    sequence += per_thread;
    using clock = std::chrono::steady_clock;
    if (threads == 1) {
        const auto start = clock::now();
        for (long i = 0; i < per_thread; ++i) log(0, base + i);
        return std::chrono::duration<double>(clock::now() - start).count();
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (long i = 0; i < per_thread; ++i) log(k, base + i);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = clock::now();
    go = true;
    for (auto& w : workers) w.join();
    return std::chrono::duration<double>(clock::now() - start).count();
}

// The side-by-side ratios: every contender logs a batch in each round, in a shuffled order; a
// ratio of messages per second is taken per round.
void paired_ratios(int rounds, long batch_lines) {
    std::fflush(stderr);
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int stderr_file = open_bench_file("paired-stderr.txt");
    ::dup2(stderr_file, STDERR_FILENO);
    ::close(stderr_file);

    std::printf(
        "\nSide by side, %d rounds of %ld lines (1 thread) or %ld lines (8 threads) per "
        "contender,\nthe order shuffled in each; ratios of messages per second, median "
        "[10th, 90th percentile]\nover the rounds:\n",
        rounds, batch_lines, 4 * batch_lines);
    for (int threads : {1, 8}) {
        // Contended runs settle more slowly: their batches are four times as long.
        const long lines = threads == 1 ? batch_lines : 4 * batch_lines;
        utils::Logger global(bench_dir(), bench_dir(), "paired-global.log", max_log_size, 0, "");
        utils::Logger own(bench_dir(), bench_dir(), "paired-own.log", max_log_size, 0, "");
        utils::set_global_logger(&global);
        const int raw_fd = open_bench_file("paired-raw.log");
        struct Contender {
            const char* name;
            std::function<void(int, long)> log;
        };
        std::vector<Contender> contenders = {
            {"log_info_quiet",
             [](int k, long i) { utils::log_info_quiet("thread %d message number %ld\n", k, i); }},
            {"log_info, stderr to a file",
             [](int k, long i) { utils::log_info("thread %d message number %ld\n", k, i); }},
            {"without the repeat filter",
             [&own](int k, long i) {
                 log_unfiltered(own, "thread %d message number %ld\n", k, i);
             }},
            {"Logger::write alone", [&own](int k, long i) { logger_write(own, k, i); }},
            {"raw write",
             [raw_fd](int k, long i) {
                 if (!raw_write(raw_fd, k, i)) std::abort();
             }},
        };
#ifdef LOGGER_BENCH_SPDLOG
        auto spd = make_spdlog("paired", "paired-spdlog.log");
        contenders.push_back(
            {"spdlog", [&spd](int k, long i) { spd->info("thread {} message number {}", k, i); }});
#endif
        std::vector<std::vector<double>> rates(contenders.size());
        std::vector<size_t> order(contenders.size());
        for (size_t c = 0; c < order.size(); ++c) order[c] = c;
        std::mt19937 rng(static_cast<unsigned>(threads));
        long sequence = 0;
        for (int r = 0; r < rounds; ++r) {
            // Every round starts from a filter in use (the fill is not timed), so that the
            // filtered contenders' keys never outgrow it.
            fill_repeat_filter(half_filter_keys, utils::time_now());
            std::shuffle(order.begin(), order.end(), rng);
            for (size_t c : order) {
                const double seconds = timed_batch(threads, lines, contenders[c].log, sequence);
                rates[c].push_back(static_cast<double>(lines) / seconds);
            }
        }
        utils::set_global_logger(nullptr);
        ::close(raw_fd);
#ifdef LOGGER_BENCH_SPDLOG
        spdlog::drop("paired");
#endif

        auto index = [&](const char* name) {
            for (size_t c = 0; c < contenders.size(); ++c) {
                if (std::strcmp(contenders[c].name, name) == 0) return static_cast<long>(c);
            }
            return -1L;
        };
        auto line = [&](const char* a, const char* b) {
            const long ia = index(a);
            const long ib = index(b);
            char label[96];
            std::snprintf(label, sizeof label, "%s / %s", a, b);
            if (ia < 0 || ib < 0) {
                std::printf("  %-50s (not run)\n", label);
                return;
            }
            std::vector<double> ratios;
            for (int r = 0; r < rounds; ++r)
                ratios.push_back(rates[static_cast<size_t>(ia)][static_cast<size_t>(r)] /
                                 rates[static_cast<size_t>(ib)][static_cast<size_t>(r)]);
            std::sort(ratios.begin(), ratios.end());
            auto at = [&](double q) {
                return ratios[std::min(
                    ratios.size() - 1,
                    static_cast<size_t>(q * static_cast<double>(ratios.size())))];
            };
            std::printf("  %-50s %.2f [%.2f, %.2f]\n", label, at(0.5), at(0.1), at(0.9));
        };
        std::printf("%d thread(s), median messages per second:", threads);
        for (size_t c = 0; c < contenders.size(); ++c) {
            std::vector<double> sorted = rates[c];
            std::sort(sorted.begin(), sorted.end());
            std::printf("%s %s %.0fk", c == 0 ? "" : ",", contenders[c].name,
                        sorted[sorted.size() / 2] / 1000);
        }
        std::printf("\n");
        line("log_info_quiet", "spdlog");
        line("log_info_quiet", "raw write");
        line("log_info, stderr to a file", "spdlog");
        line("without the repeat filter", "spdlog");
        line("Logger::write alone", "spdlog");
        line("spdlog", "raw write");
    }
    utils::detail::reset_log_front();
    std::fflush(stderr);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
}

// The front end's clock during the stall measurement.
std::atomic<uint64_t> g_fake_now{0};
uint64_t fake_clock() { return g_fake_now.load(std::memory_order_relaxed); }

enum class StallRun { purge, purge_into_file, no_purge, formatting_only };

// Times single calls of 8 threads, each message distinct: log_info_quiet at a full repeat
// filter whose every record the purge removes on the first call (or, `no_purge`, keeps), with or
// without a Logger writing the file; or, to show what the machine itself adds, only the
// formatting of the same messages. Prints the worst call, the 99.9th and 99th percentiles and
// the median.
void measure_stalls(long calls_per_thread, StallRun run) {
    constexpr int threads = 8;
    constexpr uint64_t second = 1000000;
    const uint64_t t0 = utils::time_now();
    const utils::detail::LogClock old_clock = utils::detail::set_log_clock(&fake_clock);
    g_fake_now = t0;
    fill_repeat_filter(run == StallRun::formatting_only ? 0 : full_filter_keys, t0);
    std::unique_ptr<utils::Logger> logger;
    if (run == StallRun::purge_into_file) {
        logger = std::make_unique<utils::Logger>(bench_dir(), bench_dir(), "stall.log",
                                                 max_log_size, 0, "");
        utils::set_global_logger(logger.get());
    }
    // Past two hours and a minute, the first call runs the purge, after which no record is live.
    g_fake_now = run == StallRun::no_purge ? t0 + 30 * second : t0 + (7200 + 120) * second;

    std::vector<std::vector<uint32_t>> times(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            std::vector<uint32_t>& mine = times[k];
            mine.reserve(static_cast<size_t>(calls_per_thread));
            char text[128];
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (long i = 0; i < calls_per_thread; ++i) {
                const auto start = std::chrono::steady_clock::now();
                if (run == StallRun::formatting_only) {
                    std::snprintf(text, sizeof text, "thread %d after the purge, message %ld\n", k,
                                  i);
                    benchmark::DoNotOptimize(text);
                } else {
                    utils::log_info_quiet("thread %d after the purge, message %ld\n", k, i);
                }
                const auto took = std::chrono::steady_clock::now() - start;
                mine.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
            }
        });
    }
    for (auto& w : workers) w.join();
    utils::set_global_logger(nullptr);
    logger.reset();
    utils::detail::set_log_clock(old_clock);
    utils::detail::reset_log_front();

    std::vector<uint32_t> all;
    for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
        return all[std::min(all.size() - 1,
                            static_cast<size_t>(q * static_cast<double>(all.size())))] /
               1000.0;
    };
    const char* label = run == StallRun::purge             ? "through a purge, front end alone:"
                        : run == StallRun::purge_into_file ? "through a purge, into a log file:"
                        : run == StallRun::no_purge        ? "no purge (all live), front end:"
                                                           : "formatting alone (the machine):";
    std::printf("  %-36s worst %8.1f us, 99.9%% %7.1f us, 99%% %6.1f us, median %5.2f us\n", label,
                all.back() / 1000.0, at(0.999), at(0.99), at(0.5));
}

// The peak resident memory (KiB) of a child process that logs `messages` messages through
// log_info_quiet into a log file: each distinct, or all the same.
pid_t start_memory_child(long messages, bool distinct) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    utils::detail::reset_log_front();
    const std::string name = distinct ? "memory-distinct.log" : "memory-same.log";
    utils::Logger logger(bench_dir(), bench_dir(), name, uint64_t{64} << 20, 0, "");
    utils::set_global_logger(&logger);
    for (long i = 0; i < messages; ++i) {
        if (distinct) {
            utils::log_info_quiet("distinct message number %ld\n", i);
        } else {
            utils::log_info_quiet("the same message every time\n");
        }
    }
    utils::set_global_logger(nullptr);
    std::_Exit(0);
}

long peak_kib(pid_t pid) {
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

void measure_memory(long messages) {
    std::fflush(stdout);
    const pid_t distinct = start_memory_child(messages, true);
    const pid_t same = start_memory_child(messages, false);
    const long distinct_kib = peak_kib(distinct);
    const long same_kib = peak_kib(same);
    std::printf("\nPeak resident memory, log_info_quiet into a log file:\n");
    std::printf("  %ld distinct messages:        %8.1f MiB\n", messages, distinct_kib / 1024.0);
    std::printf("  one message %ld times:        %8.1f MiB\n", messages, same_kib / 1024.0);
    std::printf("  difference:                   %8.1f MiB (limit 64 MiB)\n",
                (distinct_kib - same_kib) / 1024.0);
}

bool has_option(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("logger-bench-%%%%-%%%%");
    fs::create_directories(dir);
    bench_dir() = dir.string();
    const long memory_messages =
        bench_support::take_option(argc, argv, "memory_messages", 10000000);
    const long stall_calls = bench_support::take_option(argc, argv, "stall_calls", 200000);
    const long paired_rounds = bench_support::take_option(argc, argv, "paired_rounds", 11);
    const long paired_batch = bench_support::take_option(argc, argv, "paired_batch", 40000);

    // Rounds with the order shuffled in each, unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::string min_time = "--benchmark_min_time=0.5";
    if (!has_option(argc, argv, "--benchmark_repetitions")) args.push_back(&repetitions[0]);
    if (!has_option(argc, argv, "--benchmark_enable_random_interleaving"))
        args.push_back(&interleaving[0]);
    if (!has_option(argc, argv, "--benchmark_min_time")) args.push_back(&min_time[0]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    if (memory_messages > 0) measure_memory(memory_messages);

    benchmark::Initialize(&count, args.data());
    AggregateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (paired_rounds > 0 && paired_batch > 0)
        paired_ratios(static_cast<int>(paired_rounds), paired_batch);

    if (stall_calls > 0) {
        std::printf(
            "\nSingle calls of 8 threads logging distinct messages at a full repeat "
            "filter (%ld calls each):\n",
            stall_calls);
        for (StallRun run : {StallRun::purge, StallRun::purge_into_file, StallRun::no_purge,
                             StallRun::formatting_only})
            measure_stalls(stall_calls, run);
    }
    fs::remove_all(dir);
    return 0;
}
