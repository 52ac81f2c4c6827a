// The device side of the tool: the fuzzer's input, cut into chunks, is sent by devsim to a
// running logfetch, one chunk at a time (each read by the client before the next is sent).
// logfetch must print each chunk byte-exact up to its first zero byte, then the banner of the
// ended exchange.
//
// Input: repeated [length high byte, length low byte, bytes...]; a chunk holds
// 1 + (length % 4096) bytes, or what is left of the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "tool/tool_process.hpp"
#include "tool/tool_support.hpp"

namespace {

const std::string stopped_banner = "========== communication stopped ==========\n";

std::unique_ptr<tool_test::TempDir> work_dir;
std::unique_ptr<tool_test::LoopbackAddress> address;

std::vector<std::string> chunks_of(fuzz::Input& in) {
    std::vector<std::string> chunks;
    while (in.size() > 2 && chunks.size() < 16) {
        const size_t length = 1 + ((static_cast<size_t>(in.byte()) << 8) | in.byte()) % 4096;
        std::string chunk;
        while (!in.empty() && chunk.size() < length) chunk += static_cast<char>(in.byte());
        chunks.push_back(chunk);
    }
    return chunks;
}

// A chunk as devsim's --text argument: every byte as \xHH.
std::string escaped(const std::string& chunk) {
    std::string out;
    for (unsigned char c : chunk) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    work_dir = std::make_unique<tool_test::TempDir>();
    address = std::make_unique<tool_test::LoopbackAddress>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::vector<std::string> chunks = chunks_of(in);
    if (chunks.empty()) return 0;

    std::string expected;
    for (const std::string& chunk : chunks) expected += chunk.substr(0, chunk.find('\0'));
    expected += stopped_banner;

    const std::string report = (*work_dir / "report").string();
    std::remove(report.c_str());
    std::vector<std::string> devsim_args = {
        DEVSIM_PATH,     "--address", address->text(), "--report", report,    "--time-limit", "10",
        "--connections", "1",         "--mode",        "text",     "--after", "close"};
    for (const std::string& chunk : chunks) {
        devsim_args.emplace_back("--text");
        devsim_args.push_back(escaped(chunk));
    }
    tool_test::ToolProcess devsim(
        {devsim_args, *work_dir / "devsim.out", *work_dir / "devsim.err", {}});
    fuzz::check(tool_test::wait_until([&] { return std::filesystem::exists(report); }),
                "devsim listens", tool_test::read_file(*work_dir / "devsim.err"));

    tool_test::ToolProcess logfetch(
        {{LOGFETCH_PATH, address->text(), "2"}, *work_dir / "out", *work_dir / "err", {}});
    fuzz::check(devsim.wait_exit(std::chrono::milliseconds(15000)) && devsim.exit_status() == 0,
                "devsim serves one connection and ends",
                tool_test::read_file(*work_dir / "devsim.err"));
    fuzz::check(logfetch.running(), "logfetch keeps running",
                tool_test::read_file(*work_dir / "err"));
    logfetch.send(tool_test::Signal::terminate);
    fuzz::check(logfetch.wait_exit() &&
                    logfetch.exit_status() ==
                        128 + tool_test::ToolProcess::signal_number(tool_test::Signal::terminate),
                "logfetch ends on SIGTERM", tool_test::read_file(*work_dir / "err"));

    const std::string out = tool_test::read_file(*work_dir / "out");
    fuzz::check(out.compare(0, expected.size(), expected) == 0, "chunks printed byte-exact",
                "expected " + fuzz::quoted(expected.substr(0, 200)) + "\ngot      " +
                    fuzz::quoted(out.substr(0, 200)));
    return 0;
}
