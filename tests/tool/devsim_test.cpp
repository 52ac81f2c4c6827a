// The simulated device's own checks: malformed requests are refused, the flood ends cleanly.
// The same tests on every platform; the cases are in tool_cases.hpp.

#include "tool_cases.hpp"
#include "tool_process.hpp"
#include "tool_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tool_test;
using boost::asio::ip::tcp;
using boost::system::error_code;

// A client connection to the device, closed by scope.
class Connection {
public:
    // A failed connection does not throw; it is kept in connected_ for the test to assert. An
    // address that cannot be parsed does throw.
    explicit Connection(const std::string& address) : socket_(io_) {
        error_code ec;
        socket_.connect({boost::asio::ip::make_address(address), 1555}, ec);
        connected_ = !ec;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    // Blocks until all bytes are handed over. A failed assertion leaves only this function; the
    // calling test goes on.
    void send_all(const std::string& bytes) {
        error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    // Closes the sending half only, so the device sees the end of the request while its answer can
    // still be read.
    void end_sending() {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }
    // The error is dropped because the socket may already be closed, as after a timeout in
    // receive_all().
    void close_now() {
        error_code ec;
        socket_.close(ec);
    }

    // Everything received until the device ends the stream (or resets it), for at most 10 s.
    // With `total`, only the count of the bytes.
    std::string receive_all(std::size_t* total = nullptr) {
        std::string text;
        std::size_t count = 0;
        bool ended = false;
        // Each completed read starts the next from its handler, so one read at a time uses
        // buffer_. The handlers refer to this function's locals, so it must not return while a
        // read is pending.
        std::function<void()> read_more = [&] {
            socket_.async_read_some(boost::asio::buffer(buffer_),
                                    [&](const error_code& ec, std::size_t n) {
                                        if (ec) {
                                            // End of stream and a reset both arrive as an error
                                            // and count as the end; what came before is kept.
                                            ended = true;
                                            return;
                                        }
                                        count += n;
                                        if (!total) text.append(buffer_.data(), n);
                                        read_more();
                                    });
        };
        read_more();
        // Needed for a further call: an io_context that ran out of work does not run again until
        // restarted.
        io_.restart();
        io_.run_for(std::chrono::seconds(10));
        // On timeout a read is still pending. Closing the socket cancels it, and the second run
        // lets its handler finish while the locals it refers to still exist.
        if (!ended) {
            close_now();
            io_.restart();
            io_.run();
        }
        if (total) *total = count;
        return text;
    }

private:
    // Declared before socket_, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    tcp::socket socket_;
    bool connected_ = false;
    std::array<char, 65536> buffer_{};
};

class DevsimTest : public ::testing::Test {
protected:
    // Allows a single connection, so that the device exits after it and wait_exit() can succeed.
    // The extra arguments follow the common ones.
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ToolProcess::program("devsim").string(),
                                         "--address",
                                         address_.text(),
                                         "--report",
                                         (dir_ / "report"),
                                         "--time-limit",
                                         "8",
                                         "--connections",
                                         "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        devsim_ = std::make_unique<ToolProcess>(
            ToolProcess::Launch{argv, dir_ / "out", dir_ / "err", {}});
        // The appearance of the report file is taken as the sign that the device is ready for a
        // connection.
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_ / "report"); }));
    }
    std::string errors() const { return read_file(dir_ / "err"); }
    std::string report() const { return read_file(dir_ / "report"); }

    TempDir dir_;
    LoopbackAddress address_;
    // Declared last, so it is destroyed while the directory and the address it uses still exist.
    std::unique_ptr<ToolProcess> devsim_;
};

class DevsimRequestTest : public DevsimTest,
                          public ::testing::WithParamInterface<DevsimRequestCase> {};

TEST_P(DevsimRequestTest, ServesWellFormedRequestsAndClosesOnOthersWithAnErrorLine) {
    // The device receives a backslash and an n and turns them into a newline, as the expected text
    // below shows.
    start({"--mode", "text", "--text", "served\\n"});
    Connection c(address_.text());
    ASSERT_TRUE(c.connected());
    c.send_all(GetParam().request);
    if (GetParam().end_sending) c.end_sending();
    const std::string received = c.receive_all();
    c.close_now();
    ASSERT_TRUE(devsim_->wait_exit());
    // An empty reason marks a well-formed request: it gets the text and leaves no error. Any other
    // gets no bytes, one error line that contains the reason, and a report entry.
    if (GetParam().reason.empty()) {
        EXPECT_EQ(received, "served\n");
        EXPECT_EQ(errors(), "");
    } else {
        EXPECT_EQ(received, "");
        const auto lines = split_lines(errors(), ToolProcess::line_end());
        ASSERT_EQ(lines.size(), 1u) << errors();
        EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
        // The trailing space ends the number, so that a count such as 10 does not match.
        EXPECT_NE(report().find("malformed 1 "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, DevsimRequestTest, ::testing::ValuesIn(kDevsimRequestCases),
                         case_name<DevsimRequestCase>);

TEST_F(DevsimTest, FloodSendsExactlyTheBytesThenEndsTheStream) {
    // Far more than one 65536-byte buffer holds: at least 46 reads are needed, so the total covers
    // many partial reads.
    start({"--mode", "flood", "--bytes", "3000000"});
    Connection c(address_.text());
    ASSERT_TRUE(c.connected());
    c.send_all(block("KorvanaCloudPluginLog1"));
    std::size_t total = 0;
    // Only the count is wanted, so the flood's bytes are not collected and the returned string is
    // empty.
    c.receive_all(&total);
    EXPECT_EQ(total, 3000000u);
    c.close_now();
    ASSERT_TRUE(devsim_->wait_exit());
    // The device's own count has to agree with the bytes received here.
    EXPECT_NE(report().find("done 1 3000000 "), std::string::npos) << report();
}

}  // namespace
