// End-to-end tests: the real logfetch against the simulated device, each test on a loopback
// address of its own.

#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tool_test;

const std::string kStopped = "========== communication stopped ==========\n";
const std::string kNoService =
    "========== Korvana Cloud service doesn't work on device ==========\n";
const std::string kNoHost = "========== can't resolve host ==========\n";

// A name under .invalid whose first label is longer than the 63 bytes a name may have: the
// resolver rejects it without asking any name server, so nothing leaves the machine.
const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// True when `text` is a whole number (at least `min_count`) of copies of `banner`.
bool only_banners(const std::string& text, const std::string& banner, std::size_t min_count) {
    if (text.size() % banner.size() != 0 || text.size() / banner.size() < min_count) return false;
    for (std::size_t i = 0; i < text.size(); i += banner.size()) {
        if (text.compare(i, banner.size(), banner) != 0) return false;
    }
    return true;
}

class LogfetchTest : public ::testing::Test {
protected:
    const std::string& address() const { return address_.text(); }

    // Starts the simulated device on this test's address; returns once it listens.
    void start_devsim(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {DEVSIM_PATH,   "--address",    address(), "--report",
                                         report_path(), "--time-limit", "8"};
        argv.insert(argv.end(), args.begin(), args.end());
        devsim_ = std::make_unique<Child>(argv, dir_ / "devsim.out", dir_ / "devsim.err");
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(report_path()); }))
            << read_file(dir_ / "devsim.err");
    }

    void start_logfetch(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, int stdout_fd = -1) {
        std::vector<std::string> argv = {LOGFETCH_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        logfetch_ = std::make_unique<Child>(argv, dir_ / "out", dir_ / "err", env, stdout_fd);
    }

    // Ends logfetch with `signo`; checks the status that says it ended by that signal, and
    // returns everything it printed.
    std::string stop_logfetch(int signo = SIGTERM) {
        EXPECT_TRUE(logfetch_->running()) << "logfetch ended by itself";
        logfetch_->signal(signo);
        EXPECT_TRUE(logfetch_->wait_exit());
        EXPECT_EQ(logfetch_->exit_status(), 128 + signo);
        return output();
    }

    std::string output() const { return read_file(dir_ / "out"); }
    std::string errors() const { return read_file(dir_ / "err"); }
    std::string report_path() const { return (dir_ / "report").string(); }

    // Report lines of the device for `event` (the first word).
    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> found;
        for (const auto& line : split_lines(read_file(report_path()))) {
            if (line.compare(0, event.size() + 1, event + " ") == 0) found.push_back(line);
        }
        return found;
    }

    bool wait_for_event(const std::string& event, std::size_t count = 1) const {
        return wait_until([&] { return events(event).size() >= count; });
    }

    bool wait_for_output_size(std::size_t size) const {
        return wait_until([&] { return std::filesystem::file_size(dir_ / "out") >= size; });
    }

    TempDir dir_;
    LoopbackAddress address_;
    std::unique_ptr<Child> devsim_;
    std::unique_ptr<Child> logfetch_;
};

// --- command line -------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "ADDR" stands for the test's address
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public LogfetchTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsBothUsageTextsExitsWithMinusOneAndConnectsNowhere) {
    start_devsim({"--mode", "silent"});
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args) {
        if (a == "ADDR") a = address();
    }
    start_logfetch(args);
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), 255);
    EXPECT_EQ(output(), std::string("Host and verbosity should be specified\nExample:\n ") +
                            LOGFETCH_PATH + " 192.168.1.2 2");
    EXPECT_EQ(errors(), "");
    EXPECT_FALSE(wait_until([&] { return !events("accept").empty(); }, 200ms));
}

INSTANTIATE_TEST_SUITE_P(ArgumentCounts, UsageTest,
                         ::testing::Values(UsageCase{"NoArguments", {}},
                                           UsageCase{"OneArgument", {"ADDR"}},
                                           UsageCase{"ThreeArguments", {"ADDR", "2", "3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the request block --------------------------------------------------------------------

struct RequestCase {
    const char* name;
    std::string verbosity;
    std::string text;  // what the block holds before its zero fill
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTest : public LogfetchTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, SendsVerbosityPlusOneIn256BytesWithZeroFillAndNothingElse) {
    start_devsim({"--mode", "silent", "--connections", "1"});
    start_logfetch({address(), GetParam().verbosity});
    ASSERT_TRUE(wait_for_event("request"));
    std::string block = GetParam().text;
    block.resize(256, '\0');
    EXPECT_EQ(events("request").at(0), "request 1 " + hex(block));
    EXPECT_EQ(stop_logfetch(), "");
    ASSERT_TRUE(wait_for_event("closed"));
    EXPECT_TRUE(events("extra").empty()) << "the client sent more than the request";
    EXPECT_TRUE(events("malformed").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Verbosities, RequestTest,
    ::testing::Values(
        RequestCase{"Two", "2", "KorvanaCloudPluginLog3"},
        RequestCase{"LettersCountAsZero", "abc", "KorvanaCloudPluginLog1"},
        RequestCase{"MinusOne", "-1", "KorvanaCloudPluginLog0"},
        RequestCase{"BlankSevenX", " 7x", "KorvanaCloudPluginLog8"},
        RequestCase{"NegativeKeepsItsSign", "-5", "KorvanaCloudPluginLog-4"},
        RequestCase{"LargestIntDoesNotWrap", "2147483647", "KorvanaCloudPluginLog2147483648"},
        RequestCase{"SmallestInt", "-2147483648", "KorvanaCloudPluginLog-2147483647"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the device's text --------------------------------------------------------------------

struct StreamCase {
    const char* name;
    std::vector<std::string> devsim_args;
    std::string expected;  // printed before the banner
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamTest : public LogfetchTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, PrintsTextByteExactThenBannerAndKeepsGoing) {
    std::vector<std::string> args = GetParam().devsim_args;
    args.insert(args.end(), {"--connections", "1"});
    start_devsim(args);
    start_logfetch({address(), "2"});
    ASSERT_TRUE(devsim_->wait_exit());
    EXPECT_EQ(devsim_->exit_status(), 0);
    const std::string out = stop_logfetch();
    const std::string head = GetParam().expected + kStopped;
    ASSERT_EQ(out.substr(0, head.size()), head);
    // The device is gone: every further attempt is refused.
    EXPECT_TRUE(only_banners(out.substr(head.size()), kNoService, 0));
}

std::string every_byte_but_zero() {
    std::string bytes;
    for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

std::string escaped(const std::string& bytes) {
    std::string out;
    char buf[8];
    for (const unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "\\x%02x", b);
        out += buf;
    }
    return out;
}

std::string full_buffer() {
    std::string text;
    for (int i = 0; text.size() < 4096; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StreamTest,
    ::testing::Values(
        StreamCase{"LineOfText", {"--mode", "text", "--text", "first line\\n"}, "first line\n"},
        StreamCase{"BannerFollowsTextWithoutLineEnd",
                   {"--mode", "text", "--text", "no line end"},
                   "no line end"},
        StreamCase{
            "FullReadBufferChunk", {"--mode", "text", "--text", full_buffer()}, full_buffer()},
        StreamCase{"ChunkCutAtInnerZeroByte", {"--mode", "zero"}, "visible partsecond chunk\n"},
        StreamCase{"BinaryNoise",
                   {"--mode", "text", "--text", escaped(every_byte_but_zero())},
                   every_byte_but_zero()},
        StreamCase{"ChunkOfZeroBytesPrintsNothing",
                   {"--mode", "text", "--text", "\\0\\0\\0", "--text", "after\\n"},
                   "after\n"},
        StreamCase{"OneByteChunks",
                   {"--mode", "text", "--text", "a", "--text", "b", "--text", "c", "--text", "\\n"},
                   "abc\n"},
        StreamCase{
            "TextThenReset", {"--mode", "reset", "--text", "before reset\\n"}, "before reset\n"},
        StreamCase{"ClosedAtOnce", {"--mode", "refuse"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogfetchTest, ReconnectsAfterEveryClose) {
    start_devsim({"--mode", "text", "--text", "log line\\n", "--connections", "3"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(devsim_->wait_exit());
    EXPECT_EQ(events("request").size(), 3u);
    const std::string out = stop_logfetch();
    const std::string one = "log line\n" + kStopped;
    const std::string head = one + one + one;
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(only_banners(out.substr(head.size()), kNoService, 0));
}

// --- attempts that fail ---------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::string host;  // "ADDR": the test's address, where nothing listens
    std::string banner;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public LogfetchTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, PrintsTheBannerOverAndOver) {
    start_logfetch({GetParam().host == "ADDR" ? address() : GetParam().host, "2"});
    // Output is block-buffered: the first block shows that attempts go on.
    ASSERT_TRUE(wait_for_output_size(4096));
    EXPECT_TRUE(only_banners(stop_logfetch(), GetParam().banner, 3));
}

INSTANTIATE_TEST_SUITE_P(Attempts, FailureTest,
                         ::testing::Values(FailureCase{"UnresolvableHost", kUnresolvableHost,
                                                       kNoHost},
                                           FailureCase{"RefusedConnection", "ADDR", kNoService}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogfetchTest, SilentDeviceKeepsItWaitingWithoutOutput) {
    start_devsim({"--mode", "silent"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(wait_for_event("request"));
    EXPECT_FALSE(wait_until([&] { return events("accept").size() > 1; }, 300ms));
    EXPECT_TRUE(events("closed").empty());
    EXPECT_EQ(stop_logfetch(), "");
}

TEST_F(LogfetchTest, FailedCloseEndsWithOneErrorLineAndStatusOne) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    start_logfetch({address(), "2"},
                   {std::string("LD_PRELOAD=") + CLOSE_FAIL_SHIM_PATH, "ASAN_OPTIONS=" + asan});
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), 1);
    EXPECT_EQ(output(), kNoService);
    EXPECT_EQ(errors(), "logfetch: close: Input/output error\n");
}

// --- ending by a signal -------------------------------------------------------------------

class SignalTest : public LogfetchTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, FlushesBufferedTextAndExitsWith128PlusSignal) {
    const std::string text(100, 'L');
    start_devsim({"--mode", "text", "--text", text, "--after", "silent"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(wait_for_event("delivered"));
    EXPECT_EQ(stop_logfetch(GetParam()), text);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT    ? "Interrupt"
                                                : info.param == SIGTERM ? "Terminate"
                                                                        : "Hangup");
                         });

// A pipe whose ends are closed by scope.
struct Pipe {
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() {
        close_write();
        if (fds[0] >= 0) close(fds[0]);
    }
    void close_write() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    std::size_t unread() const {
        int n = 0;
        return ioctl(fds[0], FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }
    std::string read_all() {
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    int fds[2] = {-1, -1};
};

TEST_F(LogfetchTest, SignalWhileBlockedOnAFullPipeLosesNothing) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\n";
    std::ofstream(dir_ / "text", std::ios::binary) << text;
    start_devsim({"--mode", "text", "--text-file", (dir_ / "text").string(), "--after", "silent"});
    Pipe out;
    start_logfetch({address(), "2"}, {}, out.fds[1]);
    out.close_write();
    // Once the pipe is full, the tool is blocked writing its next block.
    ASSERT_TRUE(wait_until([&] { return out.unread() >= 65536; }));
    std::this_thread::sleep_for(50ms);
    logfetch_->signal(SIGTERM);
    const std::string got = out.read_all();
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), 128 + SIGTERM);
}

TEST_F(LogfetchTest, SignalEndsItDuringAFlood) {
    start_devsim({"--mode", "flood", "--bytes", "100000000000"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(wait_for_output_size(1 << 20));
    const std::string out = stop_logfetch(SIGTERM);
    EXPECT_EQ(out.find(kStopped), std::string::npos);
}

// With a reader that stopped reading, the tool is blocked writing to the pipe for good.
class StalledOutputTest : public LogfetchTest {
protected:
    void start_stalled() {
        start_devsim({"--mode", "flood", "--bytes", "100000000000"});
        start_logfetch({address(), "2"}, {}, out_.fds[1]);
        out_.close_write();
        ASSERT_TRUE(wait_until([&] { return out_.unread() >= 65536; })) << "the pipe never filled";
    }
    Pipe out_;
};

TEST_F(StalledOutputTest, SignalEndsItAfterAShortGraceInWhichNothingCouldBeWritten) {
    start_stalled();
    logfetch_->signal(SIGTERM);
    ASSERT_TRUE(logfetch_->wait_exit(10000ms)) << "still blocked writing after the signal";
    EXPECT_EQ(logfetch_->exit_status(), 128 + SIGTERM);
}

// The status tells which signal ended it: the grace after the first would give 128 + SIGINT.
TEST_F(StalledOutputTest, SecondSignalEndsItAtOnce) {
    start_stalled();
    logfetch_->signal(SIGINT);
    logfetch_->signal(SIGTERM);
    ASSERT_TRUE(logfetch_->wait_exit(10000ms)) << "still blocked writing after two signals";
    EXPECT_EQ(logfetch_->exit_status(), 128 + SIGTERM);
}

// A reader that is slow but reads on: the first signal still writes out everything the tool
// holds, however long that takes. The text is three chunks, all in the tool by then; the pipe
// holds one.
TEST_F(LogfetchTest, SignalWithASlowReaderStillWritesEverythingPastTheGrace) {
    std::string text;
    for (int i = 0; text.size() < 12288; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(12288);
    std::ofstream(dir_ / "text", std::ios::binary) << text;
    start_devsim({"--mode", "text", "--text-file", (dir_ / "text").string(), "--after", "silent"});
    Pipe out;
    ASSERT_EQ(fcntl(out.fds[1], F_SETPIPE_SZ, 4096), 4096);
    start_logfetch({address(), "2"}, {}, out.fds[1]);
    out.close_write();
    ASSERT_TRUE(wait_until([&] { return out.unread() >= 4096; }));
    logfetch_->signal(SIGTERM);
    // 1 KiB every 150 ms: the whole text takes well over the grace of about a second.
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = read(out.fds[0], buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_status(), 128 + SIGTERM);
}

// --- hosts that are not names -------------------------------------------------------------

struct BadHostCase {
    const char* name;
    std::string host;
    bool banners_only;  // an empty host means this machine, where anything may listen
};

void PrintTo(const BadHostCase& c, std::ostream* os) { *os << c.name; }

class BadHostTest : public LogfetchTest, public ::testing::WithParamInterface<BadHostCase> {};

TEST_P(BadHostTest, KeepsPrintingBannersWithoutCrashing) {
    start_logfetch({GetParam().host, "2"});
    wait_for_output_size(4096);
    const std::string out = stop_logfetch();
    if (!GetParam().banners_only) return;
    const auto lines = split_lines(out);
    EXPECT_GE(lines.size(), 3u);
    for (const auto& line : lines) {
        const std::string l = line + "\n";
        EXPECT_TRUE(l == kNoHost || l == kNoService || l == kStopped) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, BadHostTest,
    ::testing::Values(BadHostCase{"Empty", "", false},
                      BadHostCase{"ThreeHundredCharacters", std::string(300, 'h'), true},
                      BadHostCase{"Spaces", "not a host name", true},
                      BadHostCase{"BytesThatAreNotText", "\xff\xfe\x80\x01", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
