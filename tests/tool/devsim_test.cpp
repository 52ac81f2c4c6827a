// The simulated device's own checks: malformed requests are refused, the flood ends cleanly.

#include "tool_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tool_test;

// A blocking client socket with a receive time-out, closed by scope.
class Connection {
public:
    explicit Connection(const std::string& address) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(1555);
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() { close_now(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    void send_all(const std::string& bytes) {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void end_sending() { shutdown(fd_, SHUT_WR); }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Everything received until the device ends the stream (or resets it, or falls silent).
    std::string receive_all(std::size_t* total = nullptr) {
        std::string text;
        std::size_t count = 0;
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            count += static_cast<std::size_t>(n);
            if (!total) text.append(buf, static_cast<std::size_t>(n));
        }
        if (total) *total = count;
        return text;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string block(const std::string& text) {
    std::string b = text;
    b.resize(256, '\0');
    return b;
}

class DevsimTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {DEVSIM_PATH, "--address",     address_.text(),
                                         "--report",  dir_ / "report", "--time-limit",
                                         "8",         "--connections", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        devsim_ = std::make_unique<Child>(argv, dir_ / "out", dir_ / "err");
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_ / "report"); }));
    }
    std::string errors() const { return read_file(dir_ / "err"); }
    std::string report() const { return read_file(dir_ / "report"); }

    TempDir dir_{"tool-test"};
    LoopbackAddress address_;
    std::unique_ptr<Child> devsim_;
};

struct RequestCase {
    const char* name;
    std::string request;
    bool end_sending;    // the client half-closes after the request
    std::string reason;  // in the device's error line; empty for a well-formed request
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class DevsimRequestTest : public DevsimTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(DevsimRequestTest, ServesWellFormedRequestsAndClosesOnOthersWithAnErrorLine) {
    start({"--mode", "text", "--text", "served\\n"});
    Connection c(address_.text());
    ASSERT_TRUE(c.connected());
    c.send_all(GetParam().request);
    if (GetParam().end_sending) c.end_sending();
    const std::string received = c.receive_all();
    c.close_now();
    ASSERT_TRUE(devsim_->wait_exit());
    if (GetParam().reason.empty()) {
        EXPECT_EQ(received, "served\n");
        EXPECT_EQ(errors(), "");
    } else {
        EXPECT_EQ(received, "");
        const auto lines = split_lines(errors());
        ASSERT_EQ(lines.size(), 1u) << errors();
        EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
        EXPECT_NE(report().find("malformed 1 "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DevsimRequestTest,
    ::testing::Values(
        RequestCase{"WellFormed", block("KorvanaCloudPluginLog3"), false, ""},
        RequestCase{"WellFormedNegative", block("KorvanaCloudPluginLog-4"), false, ""},
        RequestCase{"WrongFixedText", block("KorvanaCloudPluginLug3"), false, "fixed text missing"},
        RequestCase{"NoNumber", block("KorvanaCloudPluginLog"), false, "no number"},
        RequestCase{"LeadingZero", block("KorvanaCloudPluginLog03"), false, "leading zero"},
        RequestCase{"ByteInZeroFill", block("KorvanaCloudPluginLog3").replace(200, 1, "x"), false,
                    "byte 200"},
        RequestCase{"ShortRequest", "KorvanaCloudPluginLog3", true, "short request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevsimTest, FloodSendsExactlyTheBytesThenEndsTheStream) {
    start({"--mode", "flood", "--bytes", "3000000"});
    Connection c(address_.text());
    ASSERT_TRUE(c.connected());
    c.send_all(block("KorvanaCloudPluginLog1"));
    std::size_t total = 0;
    c.receive_all(&total);
    EXPECT_EQ(total, 3000000u);
    c.close_now();
    ASSERT_TRUE(devsim_->wait_exit());
    EXPECT_NE(report().find("done 1 3000000 "), std::string::npos) << report();
}

}  // namespace
