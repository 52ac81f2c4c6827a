// What the crash handler costs a program that logs: log_info_quiet into the global Logger's
// file, every message distinct, without and with install_crash_handler.
//   - Google Benchmark runs both on 1 and 4 threads (the handler is installed for good at the
//     start of the second, so the one without runs first);
//   - a side-by-side run: child processes take turns, one without and one with the handler, a
//     batch of 200,000 lines each, in an order shuffled in every round; the ratio with/without
//     of each round's pair, median and the 10th and 90th percentiles over 11 rounds;
//   - the time install_crash_handler takes in a fresh process (module list, symbol tables).
// Options before the benchmark's own: --paired_rounds=N (0 skips), --paired_batch=N lines.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench_support.hpp"
#include "utils/crash_handler.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace {

constexpr uint64_t max_log_size = uint64_t{1} << 40;

const std::string& bench_dir() {
    static const std::string dir = [] {
        const auto path = boost::filesystem::temp_directory_path() /
                          boost::filesystem::unique_path("crash-bench-%%%%-%%%%");
        boost::filesystem::create_directories(path);
        return path.string();
    }();
    return dir;
}

void log_lines(benchmark::State& state, bool install) {
    bench_support::log_info_quiet_into_global(state, bench_dir(), "bench.log", max_log_size,
                                              [install] {
                                                  if (install) utils::install_crash_handler();
                                              });
}

void BM_log_info_quiet_without_handler(benchmark::State& state) { log_lines(state, false); }
void BM_log_info_quiet_with_handler(benchmark::State& state) { log_lines(state, true); }

BENCHMARK(BM_log_info_quiet_without_handler)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_log_info_quiet_with_handler)->Threads(1)->Threads(4)->UseRealTime();

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `work` in a child process and returns the number it writes back (-1 on failure).
template <class Work>
double in_child(Work work) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        const double value = work();
        const ssize_t written = write(ends[1], &value, sizeof value);
        _exit(written == sizeof value ? 0 : 1);
    }
    close(ends[1]);
    double value = -1;
    if (read(ends[0], &value, sizeof value) != sizeof value) value = -1;
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return value;
}

// Nanoseconds per line of a batch in a fresh process, with or without the handler.
double batch_ns(bool install, long lines, int round) {
    return in_child([=] {
        if (install) utils::install_crash_handler();
        const std::string name = "paired" + std::to_string(round) + (install ? "w" : "o") + ".log";
        utils::Logger logger(bench_dir(), bench_dir(), name, max_log_size, 0, "");
        utils::set_global_logger(&logger);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < lines; ++i) utils::log_info_quiet("paired message number %ld\n", i);
        const double ns = seconds_since(start) * 1e9 / static_cast<double>(lines);
        utils::set_global_logger(nullptr);
        boost::system::error_code ec;
        boost::filesystem::remove(bench_dir() + "/" + name, ec);
        return ns;
    });
}

void paired_run(int rounds, long lines) {
    std::mt19937 shuffle(12345);
    std::vector<double> ratios;
    std::vector<double> without;
    std::vector<double> with;
    for (int round = 0; round < rounds; ++round) {
        const bool with_first = (shuffle() & 1) != 0;
        double a = 0;
        double b = 0;
        if (with_first) {
            b = batch_ns(true, lines, round);
            a = batch_ns(false, lines, round);
        } else {
            a = batch_ns(false, lines, round);
            b = batch_ns(true, lines, round);
        }
        if (a <= 0 || b <= 0) continue;
        without.push_back(a);
        with.push_back(b);
        ratios.push_back(b / a);
    }
    if (ratios.empty()) return;
    std::printf("\nside by side, %ld lines a batch, %zu rounds:\n", lines, ratios.size());
    std::printf("  without handler  median %.1f ns/line\n",
                bench_support::percentile(without, 0.5));
    std::printf("  with handler     median %.1f ns/line\n", bench_support::percentile(with, 0.5));
    std::printf("  ratio with/without: median %.3f, p10 %.3f, p90 %.3f\n",
                bench_support::percentile(ratios, 0.5), bench_support::percentile(ratios, 0.1),
                bench_support::percentile(ratios, 0.9));
    std::vector<double> installs;
    installs.reserve(5);
    for (int i = 0; i < 5; ++i) {
        installs.push_back(in_child([] {
            const auto start = std::chrono::steady_clock::now();
            utils::install_crash_handler();
            return seconds_since(start) * 1e3;
        }));
    }
    std::printf("install_crash_handler in a fresh process: median %.2f ms\n",
                bench_support::percentile(installs, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 11;
    long lines = 200000;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--paired_rounds=", 16) == 0) {
            rounds = std::atoi(argv[i] + 16);
        } else if (std::strncmp(argv[i], "--paired_batch=", 15) == 0) {
            lines = std::atol(argv[i] + 15);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    // The handler stays installed once a benchmark installed it: the side-by-side run goes
    // first, in children of a process without it.
    if (rounds > 0 && lines > 0) paired_run(rounds, lines);
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    boost::system::error_code ec;
    boost::filesystem::remove_all(bench_dir(), ec);
    return 0;
}
