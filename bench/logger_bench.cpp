// Lines per second into a log file: log_info_quiet through the global Logger (and the Logger's
// write alone), a synchronous
// spdlog file logger flushed after every line with the same time stamp, and a raw write(2) per
// line as the limit. 1 and 8 threads, all files in one temporary directory. Prints the ratios.
//
// spdlog is used header-only (with fmt header-only) when its headers are present, so the
// program needs no library beyond utils and benchmark.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "utils/log.hpp"
#include "utils/logger.hpp"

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

std::string& bench_dir() {
    static std::string dir;
    return dir;
}

void BM_log_info_quiet(benchmark::State& state) {
    static std::unique_ptr<utils::Logger> logger;
    if (state.thread_index() == 0) {
        logger = std::make_unique<utils::Logger>(bench_dir(), bench_dir(), "utils.log",
                                                 max_log_size, 0, "");
        utils::set_global_logger(logger.get());
    }
    long i = 0;
    const int thread = state.thread_index();
    for (auto _ : state) utils::log_info_quiet("thread %d message number %ld\n", thread, i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        utils::set_global_logger(nullptr);
        logger.reset();
    }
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
    char line[128];
    for (auto _ : state) {
        std::snprintf(line, sizeof line, "20240131 23:59:07 thread %d message number %ld\n", thread,
                      i++);
        logger->write(line);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) logger.reset();
}

#ifdef LOGGER_BENCH_SPDLOG
void BM_spdlog_file(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        logger = spdlog::basic_logger_mt("bench", bench_dir() + "/spdlog.log", true);
        logger->set_pattern("%Y%m%d %H:%M:%S %v");
        logger->flush_on(spdlog::level::trace);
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
        fd = ::open((bench_dir() + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                    0644);
    }
    long i = 0;
    const int thread = state.thread_index();
    char line[128];
    for (auto _ : state) {
        const int n = std::snprintf(
            line, sizeof line, "20240131 23:59:07 thread %d message number %ld\n", thread, i++);
        if (::write(fd, line, static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ::close(fd);
        fd = -1;
    }
}

BENCHMARK(BM_log_info_quiet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_logger_write)->Threads(1)->Threads(8)->UseRealTime();
#ifdef LOGGER_BENCH_SPDLOG
BENCHMARK(BM_spdlog_file)->Threads(1)->Threads(8)->UseRealTime();
#endif
BENCHMARK(BM_raw_write)->Threads(1)->Threads(8)->UseRealTime();

// The console report, plus the messages per second of every benchmark for the closing table:
// the median when repetitions are asked for, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median") continue;
                medians_.insert(name);
            } else if (medians_.count(name) != 0) {
                continue;
            }
            rates_[name] = it->second.value;
        }
    }
    void print_ratios() const {
        for (const char* threads : {"1", "8"}) {
            const std::string suffix = std::string("/real_time/threads:") + threads;
            const double ours = rate("BM_log_info_quiet" + suffix);
            const double spd = rate("BM_spdlog_file" + suffix);
            const double raw = rate("BM_raw_write" + suffix);
            const double alone = rate("BM_logger_write" + suffix);
            std::printf(
                "%s thread(s): log_info_quiet %.0f msg/s, spdlog %.0f msg/s, raw write %.0f msg/s",
                threads, ours, spd, raw);
            if (spd > 0) std::printf(", ratio to spdlog %.2f", ours / spd);
            if (raw > 0) std::printf(", ratio to raw write %.2f", ours / raw);
            std::printf("\n%s thread(s): Logger::write alone %.0f msg/s", threads, alone);
            if (spd > 0) std::printf(", ratio to spdlog %.2f", alone / spd);
            if (raw > 0) std::printf(", ratio to raw write %.2f", alone / raw);
            std::printf("\n");
        }
    }

private:
    double rate(const std::string& name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> rates_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("logger-bench-%%%%-%%%%");
    fs::create_directories(dir);
    bench_dir() = dir.string();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
