// The asynchronous log mode side by side with spdlog's async logger (blocking, a queue of 8192
// slots, one worker thread), every line distinct ("user %d logged in from %s"), into a file:
//   - throughput on 1 thread (a million lines) and on 8 (40,000 lines each: spdlog's queue takes
//     seconds for more), timed until every line is in the file (flush_log for ours; for spdlog
//     the thread pool's destruction, which drains its queue and closes the file);
//   - bursts of 20 calls every 250 us on each of 1, 4 and 8 threads: the 50th, 99th and 99.9th
//     percentile of a call, and a check that every line reached the file;
//   - a critical line (ours: it returns once the line and every earlier one are in the file and
//     the crash log is saved) every 2.5 ms on one of 8 threads that log bursts, beside the same
//     in the synchronous mode, and a line with flush_log in its place; the critical lines once
//     more with the log and the crash logs on a memory file system (/dev/shm), where the file
//     system's journal does not stall the save;
//   - the peak resident memory of a child that floods from 8 threads, for two line counts;
//   - the CPU time an idle writer costs in its first second and afterwards, beside an idle
//     synchronous logger.
// --profile=T runs only ours, on T threads, for a profiler.
// Each round runs every contender once per measurement, in an order shuffled in every round;
// the medians over the rounds are printed, and beside them the median of the rounds' own ratios
// (each round's contenders ran side by side: this one swings less with the machine's load).
// Options: --rounds=N (at least 7), --memory_lines=N (0 skips), --lines=N (1 thread).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "bench_support.hpp"
#include "utils/base/log_front_internal.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

#if __has_include(<spdlog/spdlog.h>) && __has_include(<fmt/format.h>)
#define ASYNC_BENCH_SPDLOG 1
#ifndef FMT_HEADER_ONLY
#define FMT_HEADER_ONLY
#endif
#undef SPDLOG_COMPILED_LIB
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t max_log_size = uint64_t{1} << 30;
const char* const addresses[8] = {"10.0.0.1",      "192.168.17.4", "172.16.254.3", "10.20.30.40",
                                  "192.168.1.100", "10.1.2.3",     "172.31.0.9",   "10.99.8.7"};

std::string& bench_dir() {
    static std::string dir;
    return dir;
}

// The same on a memory file system; empty where there is none.
std::string& memory_dir() {
    static std::string dir;
    return dir;
}

// One logger under test: made before the clock starts, fed by many threads, finished (every
// line in the file) inside the timing, torn down after.
class Contender {
public:
    virtual ~Contender() = default;
    virtual void log(int id) = 0;
    virtual void critical(int id) = 0;
    // A flush: returns once every line logged before it is in the file.
    virtual void flush() { finish(); }
    // Returns once every line logged is in the file.
    virtual void finish() = 0;
    // Lines of the file that carry messages.
    virtual long lines_in_file() = 0;
};

long count_lines(const std::string& path, const char* part) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    long count = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
        if (std::strstr(buffer, part) != nullptr) ++count;
    }
    std::fclose(f);
    return count;
}

class Ours : public Contender {
public:
    explicit Ours(const std::string& name, bool async = true, const std::string& dir = bench_dir())
        : path_(dir + "/" + name) {
        fs::remove(path_);
        utils::set_global_logger(new utils::Logger(dir, dir + "/crash", name, max_log_size, 0, ""));
        if (async) utils::enable_async_logging();
    }
    ~Ours() override {
        utils::shutdown_logging();
        fs::remove(path_);
    }
    void log(int id) override {
        utils::log_info_quiet("user %d logged in from %s\n", id, addresses[id & 7]);
    }
    void critical(int id) override { utils::log_critical("user %d: the account is locked\n", id); }
    void finish() override { utils::flush_log(); }
    void flush() override { utils::flush_log(); }
    long lines_in_file() override { return count_lines(path_, "logged in"); }

private:
    std::string path_;
};

#ifdef ASYNC_BENCH_SPDLOG
class Spdlog : public Contender {
public:
    explicit Spdlog(const std::string& name) : path_(bench_dir() + "/" + name) {
        pool_ = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path_, true);
        logger_ = std::make_shared<spdlog::async_logger>("bench", sink, pool_,
                                                         spdlog::async_overflow_policy::block);
        logger_->set_pattern("%Y%m%d %H:%M:%S %v");
    }
    ~Spdlog() override {
        finish();
        fs::remove(path_);
    }
    void log(int id) override { logger_->info("user {} logged in from {}", id, addresses[id & 7]); }
    void critical(int id) override {
        logger_->critical("user {}: the account is locked", id);
        logger_->flush();
    }
    void finish() override {
        // The pool's destruction writes every queued line and joins the worker; the last
        // reference to the logger (and its file) goes with the last message.
        logger_.reset();
        pool_.reset();
    }
    long lines_in_file() override {
        finish();
        return count_lines(path_, "logged in");
    }

private:
    std::string path_;
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::async_logger> logger_;
};
#endif

using Factory = std::function<std::unique_ptr<Contender>()>;

std::vector<std::pair<std::string, Factory>> contenders() {
    std::vector<std::pair<std::string, Factory>> all;
    all.emplace_back("utils async", [] { return std::make_unique<Ours>("ours.log"); });
#ifdef ASYNC_BENCH_SPDLOG
    all.emplace_back("spdlog async", [] { return std::make_unique<Spdlog>("spdlog.log"); });
#endif
    return all;
}

// Runs `body(thread)` on `threads` threads released together; returns the seconds from the
// release to the end of `after`.
double run_threads(int threads, const std::function<void(int)>& body,
                   const std::function<void()>& after) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (auto& w : workers) w.join();
    after();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

// Million lines a second, `threads` threads of `per_thread` lines.
// Makes the ids of every round distinct from the others'.
int g_round_base = 0;

double throughput(const Factory& make, int threads, int per_thread) {
    auto c = make();
    const double seconds = run_threads(
        threads,
        [&](int t) {
            for (int i = 0; i < per_thread; ++i) c->log(g_round_base + t * per_thread + i);
        },
        [&] { c->finish(); });
    return threads * static_cast<double>(per_thread) / seconds / 1e6;
}

struct BurstResult {
    double p50 = 0, p99 = 0, p999 = 0;
    bool complete = false;
    double critical_p99 = 0;
    std::vector<double> criticals;
};

// Every thread: `bursts` bursts of 20 calls, one burst every 250 us; each call timed (us). With
// `critical`, thread 0 logs a critical line instead of its burst's first call every tenth burst.
enum class Extra { none, critical, flush };

BurstResult bursts(const Factory& make, int threads, int count, Extra extra = Extra::none) {
    auto c = make();
    std::vector<std::vector<double>> calls(static_cast<size_t>(threads));
    std::vector<double> criticals;
    run_threads(
        threads,
        [&](int t) {
            std::vector<double>& mine = calls[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(count) * 20);
            const auto start = Clock::now();
            for (int b = 0; b < count; ++b) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(250) * b);
                for (int j = 0; j < 20; ++j) {
                    const int id = g_round_base + (t * count + b) * 20 + j;
                    const auto before = Clock::now();
                    if (extra != Extra::none && t == 0 && j == 0 && b % 10 == 0) {
                        if (extra == Extra::critical) {
                            c->critical(id);
                        } else {
                            c->log(id);
                            c->flush();
                        }
                        criticals.push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - before)
                                .count());
                        continue;
                    }
                    c->log(id);
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                }
            }
        },
        [&] { c->finish(); });
    std::vector<double> all;
    for (const auto& v : calls) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    BurstResult r;
    r.p50 = percentile(all, 0.5);
    r.p99 = percentile(all, 0.99);
    r.p999 = percentile(all, 0.999);
    const long expected = static_cast<long>(all.size());
    r.complete = c->lines_in_file() == expected;
    r.criticals = criticals;
    return r;
}

// Peak resident memory (MiB) of a child flooding `lines` lines from 8 threads.
double flood_peak_mib(const Factory& make, long lines) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto c = make();
        const int per_thread = static_cast<int>(lines / 8);
        run_threads(
            8,
            [&](int t) {
                for (int i = 0; i < per_thread; ++i) c->log(t * per_thread + i);
            },
            [&] { c->finish(); });
        c.reset();
        std::_Exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The share of one core the process uses over `seconds` of idling with a global logger.
double idle_cpu_share(bool async, double seconds, int settle_ms) {
    utils::set_global_logger(
        new utils::Logger(bench_dir(), bench_dir(), "idle.log", max_log_size, 0, ""));
    if (async) utils::enable_async_logging();
    utils::log_info_quiet("one line before idling\n");
    utils::flush_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = process_cpu_seconds() - before;
    utils::shutdown_logging();
    return used / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds =
        static_cast<int>(std::max(7L, bench_support::take_option(argc, argv, "rounds", 9)));
    const long memory_lines = bench_support::take_option(argc, argv, "memory_lines", 2000000);
    const int lines = static_cast<int>(bench_support::take_option(argc, argv, "lines", 1000000));
    bench_dir() = (fs::temp_directory_path() / fs::unique_path("async-bench-%%%%-%%%%")).string();
    fs::create_directories(bench_dir() + "/crash");
    {
        boost::system::error_code ec;
        const fs::path shm("/dev/shm");
        if (fs::is_directory(shm, ec)) {
            const fs::path dir = shm / fs::unique_path("async-bench-%%%%-%%%%");
            if (fs::create_directories(dir / "crash", ec)) memory_dir() = dir.string();
        }
    }
    // The critical lines write to stderr: into a file, not the terminal.
    const int saved_stderr = ::dup(2);
    const int stderr_file =
        ::open((bench_dir() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(stderr_file, 2);

    // The repeat filter as in a process that has logged a while: 600,000 records in use (its
    // memory touched), with room.
    utils::detail::reset_log_front();
    for (int i = 0; i < 600000; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "filler message number %d\n", i);
        utils::check_repeat(text, utils::time_now());
    }
    const auto all = contenders();
    // --profile=T: only ours, T threads, for a profiler.
    if (const long threads = bench_support::take_option(argc, argv, "profile", 0); threads > 0) {
        for (int i = 0; i < 20; ++i) {
            std::printf("%.2f M/s\n", throughput(all[0].second, static_cast<int>(threads),
                                                 static_cast<int>(1600000 / threads)));
        }
        return 0;
    }
    struct Key {
        std::string what;
        std::string who;
        bool operator<(const Key& o) const { return std::tie(what, who) < std::tie(o.what, o.who); }
    };
    std::map<Key, std::vector<double>> figures;
    std::map<std::string, bool> complete;
    std::vector<double> criticals;
    std::vector<double> flushes;
    std::vector<double> sync_criticals;
    std::vector<double> memory_criticals;
    std::vector<double> memory_sync_criticals;
    std::mt19937 rng(12345);
    for (int round = 0; round < rounds; ++round) {
        g_round_base = 100000000 + round * 1000000;
        std::vector<size_t> order(all.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        auto each = [&](const std::function<void(const std::string&, const Factory&)>& run) {
            std::shuffle(order.begin(), order.end(), rng);
            for (size_t i : order) run(all[i].first, all[i].second);
        };
        each([&](const std::string& who, const Factory& make) {
            figures[{"throughput 1 thread", who}].push_back(throughput(make, 1, lines));
        });
        each([&](const std::string& who, const Factory& make) {
            figures[{"throughput 8 threads", who}].push_back(throughput(make, 8, 40000));
        });
        for (int threads : {1, 4, 8}) {
            each([&](const std::string& who, const Factory& make) {
                const BurstResult r = bursts(make, threads, 400);
                const std::string what = "bursts " + std::to_string(threads) + " thread(s)";
                figures[{what + " p50", who}].push_back(r.p50);
                figures[{what + " p99", who}].push_back(r.p99);
                figures[{what + " p99.9", who}].push_back(r.p999);
                if (complete.count(who) == 0) complete[who] = true;
                complete[who] = complete[who] && r.complete;
            });
        }
        const BurstResult r = bursts(all[0].second, 8, 400, Extra::critical);
        criticals.insert(criticals.end(), r.criticals.begin(), r.criticals.end());
        const BurstResult sc = bursts([] { return std::make_unique<Ours>("sync.log", false); }, 8,
                                      400, Extra::critical);
        sync_criticals.insert(sync_criticals.end(), sc.criticals.begin(), sc.criticals.end());
        const BurstResult f = bursts(all[0].second, 8, 400, Extra::flush);
        flushes.insert(flushes.end(), f.criticals.begin(), f.criticals.end());
        if (!memory_dir().empty()) {
            const BurstResult m =
                bursts([] { return std::make_unique<Ours>("ours.log", true, memory_dir()); }, 8,
                       400, Extra::critical);
            memory_criticals.insert(memory_criticals.end(), m.criticals.begin(), m.criticals.end());
            const BurstResult ms =
                bursts([] { return std::make_unique<Ours>("sync.log", false, memory_dir()); }, 8,
                       400, Extra::critical);
            memory_sync_criticals.insert(memory_sync_criticals.end(), ms.criticals.begin(),
                                         ms.criticals.end());
        }
    }
    ::dup2(saved_stderr, 2);

    std::printf(
        "Asynchronous logging, distinct lines into a file; medians over %d shuffled "
        "rounds\n\n",
        rounds);
    auto value = [&](const std::string& what, const std::string& who) {
        return median(figures[{what, who}]);
    };
    const std::string ours = all[0].first;
    const std::string other = all.size() > 1 ? all[1].first : ours;
    // The median of the rounds' own ratios: the figures of a round were taken side by side.
    auto paired = [&](const std::string& what) {
        const std::vector<double>& a = figures[{what, ours}];
        const std::vector<double>& b = figures[{what, other}];
        std::vector<double> ratios;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (b[i] > 0) ratios.push_back(a[i] / b[i]);
        }
        return median(ratios);
    };
    std::printf("  %-28s %14s %14s %8s %8s\n", "", ours.c_str(), other.c_str(), "ratio", "paired");
    for (const char* what : {"throughput 1 thread", "throughput 8 threads"}) {
        const double a = value(what, ours);
        const double b = value(what, other);
        std::printf("  %-28s %9.2f M/s %9.2f M/s %7.2fx %7.2fx\n", what, a, b, b > 0 ? a / b : 0,
                    paired(what));
    }
    for (int threads : {1, 4, 8}) {
        for (const char* p : {"p50", "p99", "p99.9"}) {
            const std::string what =
                "bursts " + std::to_string(threads) + " thread(s) " + std::string(p);
            const double a = value(what, ours);
            const double b = value(what, other);
            std::printf("  %-28s %11.2f us %11.2f us %7.2fx %7.2fx\n", what.c_str(), a, b,
                        b > 0 ? a / b : 0, paired(what));
        }
    }
    for (const auto& [who, ok] : complete) {
        std::printf("  every burst line in the file (%s): %s\n", who.c_str(), ok ? "yes" : "NO");
    }
    // One line a set of timed calls (of `who`, where given): their count, median, 99th
    // percentile and worst.
    auto print_calls = [](const char* what, const std::string& who, std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        const std::string of = who.empty() ? "" : who + ", ";
        std::printf("  %s (%s%zu calls): median %.1f us, p99 %.1f us, worst %.1f us\n", what,
                    of.c_str(), v.size(), percentile(v, 0.5), percentile(v, 0.99),
                    v.empty() ? 0.0 : v.back());
    };
    std::printf("\n");
    print_calls("critical line on 1 of 8 threads logging bursts", ours, criticals);
    print_calls("the same critical line, synchronous mode", "", sync_criticals);
    if (!memory_dir().empty()) {
        print_calls("the critical line with the log on a memory file system, asynchronous", "",
                    memory_criticals);
        print_calls("the same, synchronous mode", "", memory_sync_criticals);
    }
    print_calls("a line and flush_log on 1 of 8 threads logging bursts", ours, flushes);

    if (memory_lines > 0) {
        std::printf("\n  peak resident memory, 8 threads flooding:\n");
        for (const auto& [who, make] : all) {
            const double small = flood_peak_mib(make, memory_lines);
            const double large = flood_peak_mib(make, memory_lines * 4);
            std::printf("    %-14s %ld lines %7.1f MiB, %ld lines %7.1f MiB\n", who.c_str(),
                        memory_lines, small, memory_lines * 4, large);
        }
    }

    // The first second after the last line, in which an idle writer looks at the ring every
    // 10 ms, and the time after it, in which it sleeps until woken.
    const double sync_idle = idle_cpu_share(false, 3.0, 1500);
    const double async_first = idle_cpu_share(true, 0.9, 0);
    const double async_idle = idle_cpu_share(true, 3.0, 1500);
    std::printf(
        "\n  idle process CPU: synchronous logger %.3f%% of a core; asynchronous, first "
        "second %.3f%%, afterwards %.3f%% (the writer: %.3f%% and %.3f%%)\n",
        sync_idle * 100, async_first * 100, async_idle * 100, (async_first - sync_idle) * 100,
        (async_idle - sync_idle) * 100);
    fs::remove_all(bench_dir());
    if (!memory_dir().empty()) fs::remove_all(memory_dir());
    return 0;
}
