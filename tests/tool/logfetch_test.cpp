// End-to-end tests: the real logfetch against the simulated device, each test on a loopback
// address of its own. The same tests on every platform; the cases are in tool_cases.hpp.

#include "tool_cases.hpp"
#include "tool_process.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tool_test;

class LogfetchTest : public ::testing::Test {
protected:
    const std::string& address() const { return address_.text(); }

    // `text` as the programs' standard output shows it.
    static std::string printed(const std::string& text) {
        return with_line_ends(text, ToolProcess::line_end());
    }

    // Starts the simulated device on this test's address; returns once it listens.
    void start_devsim(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ToolProcess::program("devsim").string(),
                                         "--address",
                                         address(),
                                         "--report",
                                         report_path(),
                                         "--time-limit",
                                         "8"};
        argv.insert(argv.end(), args.begin(), args.end());
        devsim_ = std::make_unique<ToolProcess>(
            ToolProcess::Launch{argv, dir_ / "devsim.out", dir_ / "devsim.err", {}});
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(report_path()); }))
            << read_file(dir_ / "devsim.err");
    }

    // Starts logfetch with standard output to the file output() reads, or, with `to_pipe`, to
    // a pipe.
    void start_logfetch(const std::vector<std::string>& args, bool to_pipe = false,
                        const std::string& preload = {}) {
        std::vector<std::string> argv = {logfetch_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        logfetch_ = std::make_unique<ToolProcess>(ToolProcess::Launch{
            argv, to_pipe ? std::filesystem::path() : std::filesystem::path(dir_ / "out"),
            dir_ / "err", preload});
    }

    // Ends logfetch with `signal`; checks the status that says it ended by that signal, and
    // returns everything it printed.
    std::string stop_logfetch(Signal signal = Signal::interrupt) {
        EXPECT_TRUE(logfetch_->running()) << "logfetch ended by itself";
        logfetch_->send(signal);
        EXPECT_TRUE(logfetch_->wait_exit());
        EXPECT_EQ(logfetch_->exit_status(), 128 + ToolProcess::signal_number(signal));
        return output();
    }

    static std::string logfetch_path() { return ToolProcess::program("logfetch").string(); }
    std::string output() const { return read_file(dir_ / "out"); }
    std::string errors() const { return read_file(dir_ / "err"); }
    std::string report_path() const { return (dir_ / "report"); }

    // Report lines of the device for `event` (the first word).
    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> found;
        for (const auto& line : split_lines(read_file(report_path()), ToolProcess::line_end())) {
            if (line.compare(0, event.size() + 1, event + " ") == 0) found.push_back(line);
        }
        return found;
    }

    bool wait_for_event(const std::string& event, std::size_t count = 1) const {
        return wait_until([&] { return events(event).size() >= count; });
    }

    bool wait_for_output_size(std::uintmax_t size) const {
        return wait_until([&] { return size_of(dir_ / "out") >= size; });
    }

    // True when `text` is a whole number (at least `min_count`) of copies of `banner` as
    // printed.
    static bool only_banners(const std::string& text, const std::string& banner,
                             std::size_t min_count) {
        const std::string line = printed(banner);
        if (text.size() % line.size() != 0 || text.size() / line.size() < min_count) return false;
        for (std::size_t i = 0; i < text.size(); i += line.size()) {
            if (text.compare(i, line.size(), line) != 0) return false;
        }
        return true;
    }

    TempDir dir_;
    LoopbackAddress address_;
    std::unique_ptr<ToolProcess> devsim_;
    std::unique_ptr<ToolProcess> logfetch_;
};

// --- command line -------------------------------------------------------------------------

class UsageTest : public LogfetchTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsBothUsageTextsExitsWithMinusOneAndConnectsNowhere) {
    start_devsim({"--mode", "silent"});
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args) {
        if (a == "ADDR") a = address();
    }
    start_logfetch(args);
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), ToolProcess::status_of_return(-1));
    EXPECT_EQ(output(), printed("Host and verbosity should be specified\nExample:\n " +
                                logfetch_path() + " 192.168.1.2 2"));
    EXPECT_EQ(errors(), "");
    EXPECT_FALSE(wait_until([&] { return !events("accept").empty(); }, 200ms));
}

INSTANTIATE_TEST_SUITE_P(ArgumentCounts, UsageTest, ::testing::ValuesIn(kUsageCases),
                         case_name<UsageCase>);

// --- the request block --------------------------------------------------------------------

class RequestTest : public LogfetchTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, SendsVerbosityPlusOneIn256BytesWithZeroFillAndNothingElse) {
    start_devsim({"--mode", "silent", "--connections", "1"});
    start_logfetch({address(), GetParam().verbosity});
    ASSERT_TRUE(wait_for_event("request"));
    EXPECT_EQ(events("request").at(0), "request 1 " + hex(block(GetParam().text)));
    EXPECT_EQ(stop_logfetch(), "");
    ASSERT_TRUE(wait_for_event("closed"));
    EXPECT_TRUE(events("extra").empty()) << "the client sent more than the request";
    EXPECT_TRUE(events("malformed").empty());
}

INSTANTIATE_TEST_SUITE_P(Verbosities, RequestTest, ::testing::ValuesIn(kRequestCases),
                         case_name<RequestCase>);

// --- the device's text --------------------------------------------------------------------

class StreamTest : public LogfetchTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, PrintsTextByteExactThenBannerAndKeepsGoing) {
    std::vector<std::string> args = GetParam().devsim_args;
    args.insert(args.end(), {"--connections", "1"});
    start_devsim(args);
    start_logfetch({address(), "2"});
    ASSERT_TRUE(devsim_->wait_exit());
    EXPECT_EQ(devsim_->exit_status(), 0);
    const std::string out = stop_logfetch();
    const std::string head = printed(GetParam().expected + kStopped);
    ASSERT_EQ(out.substr(0, head.size()), head);
    // The device is gone: every further attempt is refused.
    EXPECT_TRUE(only_banners(out.substr(head.size()), kNoService, 0));
}

INSTANTIATE_TEST_SUITE_P(Devices, StreamTest, ::testing::ValuesIn(kStreamCases),
                         case_name<StreamCase>);

TEST_F(LogfetchTest, ReconnectsAfterEveryClose) {
    start_devsim({"--mode", "text", "--text", "log line\\n", "--connections", "3"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(devsim_->wait_exit());
    EXPECT_EQ(events("request").size(), 3u);
    const std::string out = stop_logfetch();
    const std::string one = printed("log line\n" + kStopped);
    const std::string head = one + one + one;
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(only_banners(out.substr(head.size()), kNoService, 0));
}

// --- attempts that fail ---------------------------------------------------------------------

class FailureTest : public LogfetchTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, PrintsTheBannerOverAndOver) {
    start_logfetch({GetParam().host == "ADDR" ? address() : GetParam().host, "2"});
    // Output is block-buffered: the first block shows that attempts go on.
    ASSERT_TRUE(wait_for_output_size(4096));
    EXPECT_TRUE(only_banners(stop_logfetch(), GetParam().banner, 3));
}

INSTANTIATE_TEST_SUITE_P(Attempts, FailureTest, ::testing::ValuesIn(kFailureCases),
                         case_name<FailureCase>);

// The host text "A,B" resolves to the addresses A and B, in that order, through a resolver
// that the shim puts in front of the system's.
TEST_F(LogfetchTest, TriesOnlyTheFirstOfSeveralAddresses) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing_preload());
    const LoopbackAddress refusing;  // where nothing listens
    start_devsim({"--mode", "text"});
    start_logfetch({refusing.text() + "," + address(), "2"}, false, SEVERAL_ADDRESSES_SHIM_PATH);
    ASSERT_TRUE(wait_for_output_size(4096)) << errors();
    EXPECT_TRUE(only_banners(stop_logfetch(), kNoService, 3));
    EXPECT_TRUE(events("accept").empty()) << "the second address was tried";
}

TEST_F(LogfetchTest, SilentDeviceKeepsItWaitingWithoutOutput) {
    start_devsim({"--mode", "silent"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(wait_for_event("request"));
    EXPECT_FALSE(wait_until([&] { return events("accept").size() > 1; }, 300ms));
    EXPECT_TRUE(events("closed").empty());
    EXPECT_EQ(stop_logfetch(), "");
}

// A closed standard output is not left for the tool's first descriptor to take: the device's
// text would go into that descriptor instead.
TEST_F(LogfetchTest, ClosedStandardOutputGoesToTheNullDevice) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing_closed_out());
    start_devsim({"--mode", "text"});
    ToolProcess::Launch launch{{logfetch_path(), address(), "2"}, {}, dir_ / "err", {}};
    launch.close_out = true;
    logfetch_ = std::make_unique<ToolProcess>(launch);
    ASSERT_TRUE(wait_until([&] { return events("closed").size() >= 2; })) << errors();
    EXPECT_EQ(logfetch_->descriptor(1), "/dev/null");
    EXPECT_EQ(logfetch_->descriptor(0), "/dev/null");
    EXPECT_TRUE(logfetch_->running());
    logfetch_->send(Signal::interrupt);
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(errors(), "");
}

TEST_F(LogfetchTest, FailedCloseEndsWithOneErrorLineAndStatusOne) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing_preload());
    start_logfetch({address(), "2"}, false, CLOSE_FAIL_SHIM_PATH);
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), 1);
    EXPECT_EQ(output(), printed(kNoService));
    EXPECT_EQ(errors(), "logfetch: close: Input/output error\n");
}

// --- ending by a signal -------------------------------------------------------------------

class SignalTest : public LogfetchTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, FlushesBufferedTextAndExitsWith128PlusSignal) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing(GetParam().signal));
    const std::string text(100, 'L');
    start_devsim({"--mode", "text", "--text", text, "--after", "silent"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(wait_for_event("delivered"));
    EXPECT_EQ(stop_logfetch(GetParam().signal), text);
}

TEST_P(SignalTest, SignalWhileBlockedOnAFullPipeLosesNothing) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing(GetParam().signal));
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\n";
    std::ofstream(dir_ / "text", std::ios::binary) << text;
    start_devsim({"--mode", "text", "--text-file", (dir_ / "text"), "--after", "silent"});
    start_logfetch({address(), "2"}, true);
    // Once the pipe is full, the tool is blocked writing its next block.
    ASSERT_TRUE(wait_until([&] { return logfetch_->unread_output() >= 65536; }));
    std::this_thread::sleep_for(50ms);
    const std::size_t in_pipe = logfetch_->unread_output();
    logfetch_->send(GetParam().signal);
    const std::string got = logfetch_->read_output();
    // The block it was writing follows what the pipe held, and nothing is left out or out of
    // order. How much of the device's text still waits in the socket when the signal is
    // handled is up to the scheduling of the run loop; that part is not printed.
    EXPECT_GT(got.size(), in_pipe);
    const std::string expected = printed(text);
    ASSERT_LE(got.size(), expected.size());
    EXPECT_TRUE(got == expected.substr(0, got.size())) << "a block is missing or out of order";
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), 128 + ToolProcess::signal_number(GetParam().signal));
}

TEST_P(SignalTest, SignalEndsItDuringAFlood) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing(GetParam().signal));
    start_devsim({"--mode", "flood", "--bytes", "100000000000"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(wait_for_output_size(1 << 20));
    const std::string out = stop_logfetch(GetParam().signal);
    EXPECT_EQ(out.find(printed(kStopped)), std::string::npos);
}

// With a reader that stopped reading, the tool is blocked writing to the pipe for good: the
// signal ends it after a grace of about a second in which nothing could be written.
TEST_P(SignalTest, StalledOutputEndsItAfterAShortGrace) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing(GetParam().signal));
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing_stalled_end());
    start_devsim({"--mode", "flood", "--bytes", "100000000000"});
    start_logfetch({address(), "2"}, true);
    ASSERT_TRUE(wait_until([&] { return logfetch_->unread_output() >= 65536; }))
        << "the pipe never filled";
    logfetch_->send(GetParam().signal);
    ASSERT_TRUE(logfetch_->wait_exit(10000ms)) << "still blocked writing after the signal";
    EXPECT_EQ(logfetch_->exit_status(), 128 + ToolProcess::signal_number(GetParam().signal));
}

// A slow reader that reads on: the signal still writes out everything the tool holds, however
// long that takes. The text is three chunks, all in the tool or the pipe by then.
TEST_P(SignalTest, SlowReaderStillGetsEverythingPastTheGrace) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing(GetParam().signal));
    std::string text;
    for (int i = 0; text.size() < 12288; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(12288);
    std::ofstream(dir_ / "text", std::ios::binary) << text;
    start_devsim({"--mode", "text", "--text-file", (dir_ / "text"), "--after", "silent"});
    ToolProcess::Launch launch{{logfetch_path(), address(), "2"}, {}, dir_ / "err", {}};
    launch.pipe_size = 4096;
    logfetch_ = std::make_unique<ToolProcess>(launch);
    if (logfetch_->pipe_capacity() != 4096) {
        GTEST_SKIP() << "the output pipe cannot be made as small as one chunk here";
    }
    ASSERT_TRUE(wait_until([&] { return logfetch_->unread_output() >= 4096; }));
    logfetch_->send(GetParam().signal);
    // 1 KiB every 150 ms: the whole text takes well over the grace.
    std::string got;
    for (std::string piece; !(piece = logfetch_->read_output_some(1024)).empty();) {
        got += piece;
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(got == printed(text)) << got.size() << " of " << printed(text).size() << " bytes";
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), 128 + ToolProcess::signal_number(GetParam().signal));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::ValuesIn(kSignalCases),
                         case_name<SignalCase>);

// A second signal ends a stalled tool at once: the status names the second signal, where the
// grace after the first would give the first one's.
TEST_F(LogfetchTest, SecondSignalEndsAStalledToolAtOnce) {
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing(Signal::terminate));
    TOOL_TEST_SKIP_IF_MISSING(ToolProcess::missing_stalled_end());
    start_devsim({"--mode", "flood", "--bytes", "100000000000"});
    start_logfetch({address(), "2"}, true);
    ASSERT_TRUE(wait_until([&] { return logfetch_->unread_output() >= 65536; }))
        << "the pipe never filled";
    logfetch_->send(Signal::interrupt);
    logfetch_->send(Signal::terminate);
    ASSERT_TRUE(logfetch_->wait_exit(10000ms)) << "still blocked writing after two signals";
    EXPECT_EQ(logfetch_->exit_status(), 128 + ToolProcess::signal_number(Signal::terminate));
}

// --- hosts that are not names -------------------------------------------------------------

class BadHostTest : public LogfetchTest, public ::testing::WithParamInterface<BadHostCase> {};

TEST_P(BadHostTest, KeepsPrintingBannersWithoutCrashing) {
    start_logfetch({GetParam().host, "2"});
    wait_for_output_size(4096);
    const std::string out = stop_logfetch();
    if (!GetParam().banners_only) return;
    const auto lines = split_lines(out, ToolProcess::line_end());
    EXPECT_GE(lines.size(), 3u);
    for (const auto& line : lines) {
        const std::string l = line + "\n";
        EXPECT_TRUE(l == kNoHost || l == kNoService || l == kStopped) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, BadHostTest, ::testing::ValuesIn(kBadHostCases),
                         case_name<BadHostCase>);

}  // namespace
