// CacheReaper and ls_regexp over a directory of 100,000 empty files, against
// `find DIR -maxdepth 1 -name PATTERN | sort` over the same directory in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "utils/cache_reaper.hpp"
#include "utils/format.hpp"
#include "utils/listing.hpp"

namespace fs = boost::filesystem;

namespace {

// The count that the find and ls_regexp benchmarks check their results against; main fills the
// directory once, before they run, and they share it.
constexpr int file_count = 100000;
fs::path g_dir;

void make_directory() {
    g_dir = fs::temp_directory_path() / fs::unique_path("cache-bench-%%%%-%%%%");
    fs::create_directories(g_dir);
    for (int i = 0; i < file_count; ++i) {
        // Six digits with leading zeros, f000000.dat to f099999.dat, so sorting by name gives
        // numeric order too.
        const std::string path = (g_dir / utils::format_text("f%06d.dat", i)).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A file that could not be created is skipped here and shows up later as a wrong count.
        if (fd >= 0) ::close(fd);
    }
}

// A stream from popen must be closed with pclose, which also waits for the shell to end.
struct PipeCloser {
    void operator()(std::FILE* pipe) const { ::pclose(pipe); }
};

void BM_FindAndSort(benchmark::State& state) {
    // The quotes keep the shell from expanding the pattern, so find matches it itself.
    const std::string command = "find '" + g_dir.string() + "' -maxdepth 1 -name 'f*.dat' | sort";
    for (auto _ : state) {
        std::unique_ptr<std::FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
        size_t lines = 0;
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
            // Counting newlines, not lines, lets a read end in the middle of a name.
            for (size_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
        }
        if (lines != file_count) state.SkipWithError("find gave a wrong count");
        benchmark::DoNotOptimize(lines);
    }
}
// Real time, because find and sort work in child processes, whose CPU time is not this thread's.
BENCHMARK(BM_FindAndSort)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheReaper(benchmark::State& state) {
    for (auto _ : state) {
        auto deleted = utils::CacheReaper(g_dir.string());
        benchmark::DoNotOptimize(deleted);
    }
}
BENCHMARK(BM_CacheReaper)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LsRegexp(benchmark::State& state) {
    for (auto _ : state) {
        // Runs after BM_CacheReaper in registration order, so the check below needs every file
        // still there.
        utils::Listing listing = utils::ls_regexp(g_dir.string(), "f([0-9]+)\\.dat", true);
        if (listing.size() != file_count) state.SkipWithError("ls_regexp gave a wrong count");
        benchmark::DoNotOptimize(listing);
    }
}
BENCHMARK(BM_LsRegexp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Leaves before the directory is made, so there is nothing to remove.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    make_directory();
    benchmark::RunSpecifiedBenchmarks();
    boost::system::error_code ec;
    // With an error code, a failed removal does not throw after the results are printed.
    fs::remove_all(g_dir, ec);
    benchmark::Shutdown();
    return 0;
}
