// End-to-end tests of logfetch.exe against devsim.exe in a Windows build: both programs are
// started from the directory of this test program, each test on a loopback address of its own.
// Standard output of a Windows console program is in text mode: every line end that the tool
// prints, in its banners and in the device's text alike, reaches the file as CR LF.

#include <gtest/gtest.h>

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"
#include "utils/file_finder.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// What text-mode output makes of `text`.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const std::string kStopped = crlf("========== communication stopped ==========\n");
const std::string kNoService =
    crlf("========== Korvana Cloud service doesn't work on device ==========\n");
const std::string kNoHost = crlf("========== can't resolve host ==========\n");

// Under .invalid, with a first label longer than the 63 bytes a name may have: rejected
// without asking any name server.
const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

using utils::testing::read_file;

// Programs start slowly under Wine: the waits give them twice the usual time.
bool wait_until(const std::function<bool()>& done) {
    return utils::testing::wait_until(done, 10000ms);
}

uint64_t size_of(const fs::path& path) {
    boost::system::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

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
bool only_banners(const std::string& text, const std::string& banner, size_t min_count) {
    if (text.size() % banner.size() != 0 || text.size() / banner.size() < min_count) return false;
    for (size_t i = 0; i < text.size(); i += banner.size()) {
        if (text.compare(i, banner.size(), banner) != 0) return false;
    }
    return true;
}

// One argument as the C run-time's command-line parser reads it back.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle inheritable_file(const fs::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return UniqueHandle(CreateFileA(path.string().c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A child process with its standard output and error in files. The destructor ends it if it
// still runs.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
        std::string command;
        for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + quoted(arg);
        UniqueHandle in = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
        UniqueHandle out_file = inheritable_file(out, GENERIC_WRITE, CREATE_ALWAYS);
        UniqueHandle err_file = inheritable_file(err, GENERIC_WRITE, CREATE_ALWAYS);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.get();
        startup.hStdOutput = out_file.get();
        startup.hStdError = err_file.get();
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(argv.at(0).c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                            nullptr, &startup, &info))
            throw std::runtime_error("cannot start " + argv.at(0));
        process_.reset(info.hProcess);
        CloseHandle(info.hThread);
    }
    ~Child() {
        if (running()) {
            TerminateProcess(process_.get(), 99);
            WaitForSingleObject(process_.get(), 5000);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

    // Waits (bounded) for the child to end. False when it still runs.
    bool wait_exit(DWORD limit_ms = 10000) const {
        return WaitForSingleObject(process_.get(), limit_ms) == WAIT_OBJECT_0;
    }

    // Ends the child now, as TerminateProcess does: what it buffered is lost.
    void terminate() {
        TerminateProcess(process_.get(), 99);
        wait_exit();
    }

    DWORD exit_code() const {
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    UniqueHandle process_;
};

// A loopback address 127.0.1.N (the Linux tool tests use 127.B.0.N) that no other test of
// this Wine prefix or Windows session uses while this object lives; the claim is a file held
// open without sharing.
class LoopbackAddress {
public:
    LoopbackAddress() {
        const fs::path dir = fs::temp_directory_path();
        for (int n = 2; n <= 254; ++n) {
            const std::string address = "127.0.1." + std::to_string(n);
            const fs::path lock = dir / ("tool-windows-test-" + address + ".lock");
            HANDLE handle =
                CreateFileA(lock.string().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (handle == INVALID_HANDLE_VALUE) continue;
            lock_.reset(handle);
            text_ = address;
            return;
        }
        throw std::runtime_error("no free loopback address for the test");
    }
    const std::string& text() const { return text_; }

private:
    UniqueHandle lock_;
    std::string text_;
};

fs::path program(const char* name) {
    return fs::path(utils::own_module_file()).parent_path() / name;
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"logfetch.exe", "devsim.exe"}) {
            if (!fs::exists(program(name))) GTEST_SKIP() << program(name).string() << " not built";
        }
    }
    void TearDown() override {
        logfetch_.reset();
        devsim_.reset();
    }

    const std::string& address() const { return address_.text(); }

    // Starts the simulated device on this test's address; returns once it listens.
    void start_devsim(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {program("devsim.exe").string(),
                                         "--address",
                                         address(),
                                         "--report",
                                         report_path(),
                                         "--time-limit",
                                         "8"};
        argv.insert(argv.end(), args.begin(), args.end());
        devsim_ = std::make_unique<Child>(argv, dir_ / "devsim.out", dir_ / "devsim.err");
        ASSERT_TRUE(wait_until([&] { return fs::exists(report_path()); }))
            << read_file(dir_ / "devsim.err");
    }

    void start_logfetch(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {logfetch_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        logfetch_ = std::make_unique<Child>(argv, dir_ / "out", dir_ / "err");
    }

    // Output is block-buffered and a terminated process loses its buffer: wait for the first
    // full block, then end the tool and return what reached the file.
    std::string output_after_first_block() {
        EXPECT_TRUE(wait_until([&] { return size_of(dir_ / "out") >= 4096; }))
            << "output so far: " << read_file(dir_ / "out");
        EXPECT_TRUE(logfetch_->running()) << "logfetch ended by itself";
        logfetch_->terminate();
        return read_file(dir_ / "out");
    }

    std::string logfetch_path() const { return program("logfetch.exe").string(); }
    std::string report_path() const { return dir_ / "report"; }

    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> found;
        std::istringstream in(read_file(report_path()));
        for (std::string line; std::getline(in, line);) {
            // devsim writes its report in text mode too.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, event.size() + 1, event + " ") == 0) found.push_back(line);
        }
        return found;
    }

    bool wait_for_event(const std::string& event, size_t count = 1) const {
        return wait_until([&] { return events(event).size() >= count; });
    }

    utils::testing::TempDir dir_{"tool-windows"};
    LoopbackAddress address_;
    std::unique_ptr<Child> devsim_;
    std::unique_ptr<Child> logfetch_;
};

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "ADDR" stands for the test's address
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsTheUsageAndExitsWithMinusOne) {
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args) {
        if (a == "ADDR") a = address();
    }
    start_logfetch(args);
    ASSERT_TRUE(logfetch_->wait_exit());
    EXPECT_EQ(logfetch_->exit_code(), static_cast<DWORD>(-1));
    EXPECT_EQ(read_file(dir_ / "out"), crlf("Host and verbosity should be specified\nExample:\n " +
                                            logfetch_path() + " 192.168.1.2 2"));
    EXPECT_EQ(read_file(dir_ / "err"), "");
}

INSTANTIATE_TEST_SUITE_P(ArgumentCounts, UsageTest,
                         ::testing::Values(UsageCase{"NoArguments", {}},
                                           UsageCase{"OneArgument", {"ADDR"}},
                                           UsageCase{"ThreeArguments", {"ADDR", "2", "3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
    const char* name;
    std::string verbosity;
    std::string text;  // what the block holds before its zero fill
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTest : public ToolTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, SendsVerbosityPlusOneIn256ZeroFilledBytes) {
    start_devsim({"--mode", "silent", "--connections", "1"});
    start_logfetch({address(), GetParam().verbosity});
    ASSERT_TRUE(wait_for_event("request"));
    std::string block = GetParam().text;
    block.resize(256, '\0');
    EXPECT_EQ(events("request").at(0), "request 1 " + hex(block));
    EXPECT_TRUE(events("malformed").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Verbosities, RequestTest,
    ::testing::Values(RequestCase{"Two", "2", "KorvanaCloudPluginLog3"},
                      RequestCase{"LettersCountAsZero", "abc", "KorvanaCloudPluginLog1"},
                      RequestCase{"NegativeKeepsItsSign", "-5", "KorvanaCloudPluginLog-4"},
                      RequestCase{"LargestIntDoesNotWrap", "2147483647",
                                  "KorvanaCloudPluginLog2147483648"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    std::vector<std::string> devsim_args;
    std::string expected;  // the device's text as the file shows it, before the first banner
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamTest : public ToolTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, PrintsTheTextInTextModeThenBannersOfTheGoneDevice) {
    std::vector<std::string> args = GetParam().devsim_args;
    args.insert(args.end(), {"--connections", "1"});
    start_devsim(args);
    start_logfetch({address(), "2"});
    ASSERT_TRUE(devsim_->wait_exit());
    EXPECT_EQ(devsim_->exit_code(), 0u);
    const std::string out = output_after_first_block();
    const std::string head = GetParam().expected + kStopped;
    ASSERT_EQ(out.substr(0, head.size()), head);
    // The device is gone: every later attempt is refused (the last banner may be cut).
    const std::string rest = out.substr(head.size());
    EXPECT_TRUE(
        only_banners(rest.substr(0, rest.size() - rest.size() % kNoService.size()), kNoService, 1));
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

INSTANTIATE_TEST_SUITE_P(
    Devices, StreamTest,
    ::testing::Values(
        StreamCase{"LineOfText", {"--mode", "text", "--text", "first line\\n"}, "first line\r\n"},
        StreamCase{"BannerFollowsTextWithoutLineEnd",
                   {"--mode", "text", "--text", "no line end"},
                   "no line end"},
        StreamCase{"ChunkCutAtInnerZeroByte", {"--mode", "zero"}, "visible partsecond chunk\r\n"},
        StreamCase{"BinaryNoiseGainsOnlyCarriageReturns",
                   {"--mode", "text", "--text", escaped(every_byte_but_zero())},
                   crlf(every_byte_but_zero())},
        StreamCase{
            "TextThenReset", {"--mode", "reset", "--text", "before reset\\n"}, "before reset\r\n"},
        StreamCase{"ClosedAtOnce", {"--mode", "refuse"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, ReconnectsAfterEveryClose) {
    start_devsim({"--mode", "text", "--text", "log line\\n", "--connections", "3"});
    start_logfetch({address(), "2"});
    ASSERT_TRUE(devsim_->wait_exit());
    EXPECT_EQ(events("request").size(), 3u);
    const std::string out = output_after_first_block();
    const std::string one = "log line\r\n" + kStopped;
    ASSERT_EQ(out.substr(0, 3 * one.size()), one + one + one);
}

struct FailureCase {
    const char* name;
    std::string host;  // "ADDR": the test's address, where nothing listens
    std::string banner;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ToolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, PrintsTheBannerOverAndOver) {
    start_logfetch({GetParam().host == "ADDR" ? address() : GetParam().host, "2"});
    const std::string out = output_after_first_block();
    EXPECT_TRUE(only_banners(out.substr(0, out.size() - out.size() % GetParam().banner.size()),
                             GetParam().banner, 3))
        << out.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Attempts, FailureTest,
                         ::testing::Values(FailureCase{"UnresolvableHost", kUnresolvableHost,
                                                       kNoHost},
                                           FailureCase{"RefusedConnection", "ADDR", kNoService}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#else

TEST(ToolWindows, OnlyOnWindows) { GTEST_SKIP() << "the Windows programs are not built here"; }

#endif
