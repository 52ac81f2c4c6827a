/*
 * Checks the forwarder, which queues log entries and delivers them in the background to a syslog
 * socket, over UDP, TCP or TLS, or to the journal. The first tests use a small TCP collector
 * inside the test process. The POSIX tests start a private rsyslogd or systemd-journald, read back
 * what it stored, and are skipped where those programs are missing. Since delivery is
 * asynchronous, tests flush and then poll for a condition with a time limit. Tests about retry and
 * shutdown times hand the forwarder a clock that they advance themselves.
 */
#include "utils/forwarders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/test_support.hpp"
#include "utils/forward/forwarders_internal.hpp"

#ifndef _WIN32
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string.hpp>

#include "support/child_run.hpp"
#include "support/log_test_support.hpp"
#include "utils/base/crash_hooks.hpp"
#include "utils/log.hpp"
#endif

namespace utils {
namespace {

TEST(ForwarderOptionsTest, ParameterKeysFillTheOptions) {
    ForwarderOptions options;
    ParameterSet set;
    // The set keeps hold of the options and writes into them when it parses, so the options are
    // declared first and outlive it.
    add_forwarder_parameters(set, options, "log_");
    // One "key value" pair a line, twelve in all, each key with the prefix given above. The last
    // pair is split over two literals.
    set.parse(
        "log_transport tls\nlog_host collector.example\nlog_port 6514\nlog_app_name prog\n"
        "log_facility 16\nlog_queue_bytes 65536\nlog_drain_ms 500\nlog_ca_file /etc/ca.pem\n"
        "log_server_name name.example\nlog_cert_file c.pem\nlog_key_file k.pem\nlog_crash_reports "
        "1");
    EXPECT_EQ(options.transport, "tls");
    EXPECT_EQ(options.host, "collector.example");
    EXPECT_EQ(options.port, 6514);
    EXPECT_EQ(options.app_name, "prog");
    EXPECT_EQ(options.facility, 16);
    EXPECT_EQ(options.queue_bytes, 65536);
    EXPECT_EQ(options.drain_ms, 500);
    EXPECT_EQ(options.ca_file, "/etc/ca.pem");
    EXPECT_EQ(options.server_name, "name.example");
    EXPECT_EQ(options.cert_file, "c.pem");
    EXPECT_EQ(options.key_file, "k.pem");
    EXPECT_EQ(options.crash_reports, 1);
}

TEST(ForwarderOptionsTest, InvalidOptionsAreRefused) {
    struct Case {
        const char* name;
        ForwarderOptions options;
    };
    // Each case starts from the default options and changes just what makes it invalid, so that
    // the exception can be traced to that setting.
    std::vector<Case> cases(4);
    cases[0] = {"unknown transport", {}};
    cases[0].options.transport = "carrier-pigeon";
    cases[1] = {"facility", {}};
    // Syslog facilities run from 0 to 23, so 24 is the first value out of range.
    cases[1].options.facility = 24;
    cases[2] = {"tiny queue", {}};
    cases[2].options.queue_bytes = 100;
    cases[3] = {"crash reports over TLS", {}};
    cases[3].options.transport = "tls";
    // Crash reports and TLS are each accepted without the other; the combination is refused.
    cases[3].options.crash_reports = 1;
    for (const Case& c : cases) {
        // The check happens in the constructor, so no forwarder with invalid options comes into
        // being.
        EXPECT_THROW(Forwarder{c.options}, std::invalid_argument) << c.name;
    }
}

// A TCP collector on loopback that this test controls: it accepts connections one after
// another, reads octet-counted frames, and after `close_after` frames of a connection closes it.
class LoopbackCollector {
public:
    // Port 0 lets the system pick a free port, which port() reports. A close_after of 0 means that
    // connections are not closed by count.
    explicit LoopbackCollector(size_t close_after = 0)
        : acceptor_(io_,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          close_after_(close_after) {
        // Started in the body, when all members are constructed, because serve() uses them at
        // once.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackCollector() {
        // Set before the connection below, so that the thread sees it as soon as accept returns. A
        // thread waiting in read_some is not woken by that connection; it needs its peer to close,
        // so the tests destroy the forwarder before the collector.
        stop_ = true;
        // A connection wakes a thread waiting in accept, which a close would not.
        boost::system::error_code ignored;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket wake(io);
        wake.connect(acceptor_.local_endpoint(), ignored);
        // The thread still uses the acceptor, so it has to end before the acceptor is closed.
        thread_.join();
        acceptor_.close(ignored);
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    // Every frame's message, by connection.
    std::vector<std::vector<std::string>> connections() const {
        // The copy is made under the lock, since the serving thread may be appending at the same
        // moment.
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    bool bad_frame() const { return bad_frame_; }

private:
    // Serves one connection at a time until stop_ is set. Later connections wait in the listen
    // queue until the current one ends.
    void serve() {
        while (!stop_) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code code;
            acceptor_.accept(socket, code);
            if (code) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Added before a frame has arrived, so the outer size counts accepted connections
                // and an inner list may be empty.
                connections_.emplace_back();
            }
            std::string data;
            char buffer[4096];
            size_t frames = 0;
            // The limit is looked at between reads. Frames that arrive in one read are all
            // recorded, even when they exceed it.
            while (!stop_ && (close_after_ == 0 || frames < close_after_)) {
                const size_t n = socket.read_some(boost::asio::buffer(buffer), code);
                if (code) break;
                data.append(buffer, n);
                // "LEN SP MSG" frames, as many as are complete.
                for (;;) {
                    // For "5 hello3 abc" the space is at 1 and the length is 5, so "hello" is
                    // stored and 1 + 1 + 5 = 7 bytes are erased, which leaves "3 abc" for the next
                    // round.
                    const size_t space = data.find(' ');
                    if (space == std::string::npos) break;
                    const size_t length = std::strtoul(data.c_str(), nullptr, 10);
                    // A length of zero, which is also what text without a number gives, or a count
                    // of more than six characters means that the framing is broken. Nothing after
                    // it could be read reliably, so the thread ends.
                    if (length == 0 || space > 6) {
                        bad_frame_ = true;
                        return;
                    }
                    // The message is not complete yet. The bytes stay in data, and the next read
                    // appends to them.
                    if (data.size() < space + 1 + length) break;
                    std::lock_guard<std::mutex> lock(mutex_);
                    connections_.back().push_back(data.substr(space + 1, length));
                    data.erase(0, space + 1 + length);
                    ++frames;
                }
            }
            socket.close(code);
        }
    }

    // Declared before the acceptor, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    size_t close_after_;
    // Written by the destructor and read by the serving thread without the mutex, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<bool> bad_frame_{false};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> connections_;
    std::thread thread_;
};

// Options for a plain TCP forwarder to this machine. The fixed host and application names are what
// the frame test looks for in the header.
ForwarderOptions loopback_tcp(int port) {
    ForwarderOptions o;
    o.transport = "tcp";
    o.host = "127.0.0.1";
    o.port = port;
    o.app_name = "fw-loop";
    o.hostname = "loophost";
    return o;
}

TEST(LoopbackTcpTest, FramesCountOctetsOfMultiLineAndLongMessages) {
    LoopbackCollector collector;
    Forwarder forwarder(loopback_tcp(collector.port()));
    // The last text is 20000 letters and one character of two bytes, 20002 bytes in all. A frame
    // length that counted characters would come out one too small.
    const std::vector<std::string> texts = {"one", "two\nlines",
                                            std::string(20000, 'z') + "\xc3\xa9"};
    for (const std::string& text : texts) forwarder.on_entry(LogEntry{log_level_info, 0, 1, text});
    // flush() reports that the entries were sent; the collector's thread may still be reading
    // them, so the test waits for them separately.
    ASSERT_TRUE(forwarder.flush(5000));
    ASSERT_TRUE(utils::testing::wait_until([&] {
        const auto c = collector.connections();
        return !c.empty() && c[0].size() == texts.size();
    }));
    EXPECT_FALSE(collector.bad_frame());
    const std::vector<std::string> got = collector.connections()[0];
    for (size_t i = 0; i < texts.size(); ++i) {
        // The number is facility times 8 plus severity: 1 * 8 + 6 = 14 for an informational entry
        // with the default facility. The 1 after it is the version of the RFC 5424 format.
        EXPECT_EQ(got[i].substr(0, 6), "<14>1 ") << i;
        EXPECT_NE(got[i].find(" loophost fw-loop "), std::string::npos) << i;
        // The text must be the unchanged end of the frame, with its line break and its last
        // two-byte character.
        EXPECT_EQ(got[i].substr(got[i].size() - texts[i].size()), texts[i]) << i;
    }
}

// The collector reads one frame and closes the connection: the forwarder sees that before it
// writes the next entry, connects again and sends both, the first one again.
TEST(LoopbackTcpTest, ClosedConnectionIsSeenBeforeWritingAndEntriesAreResent) {
    // Closes a connection once it has read a frame.
    LoopbackCollector collector(1);
    Forwarder forwarder(loopback_tcp(collector.port()));
    forwarder.on_entry(LogEntry{log_level_info, 0, 1, "first"});
    ASSERT_TRUE(utils::testing::wait_until([&] {
        const auto c = collector.connections();
        return !c.empty() && c[0].size() == 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the collector has closed
    forwarder.on_entry(LogEntry{log_level_info, 0, 1, "second"});
    // Written into the closed connection, "second" would be lost until some later break.
    ASSERT_TRUE(utils::testing::wait_until([&] {
        const auto c = collector.connections();
        return c.size() >= 2 && c[1].size() >= 2;
    }));
    const auto c = collector.connections();
    // Index 1 is the second connection. "first" was already delivered on the first one, but a
    // sender cannot know that after a close, so it comes again and ahead of "second".
    EXPECT_NE(c[1][0].find("first"), std::string::npos) << c[1][0];
    EXPECT_NE(c[1][1].find("second"), std::string::npos) << c[1][1];
    // The counts are taken once the batch is done, after the collector has read it.
    ASSERT_TRUE(forwarder.flush(5000));
    EXPECT_GE(forwarder.counts().resent, 1u);
}

TEST(LoopbackTcpTest, DestructorSendsWhatIsQueued) {
    LoopbackCollector collector;
    {
        // Lives in its own block, so that its destructor runs before the check below and has to
        // deliver what is still queued.
        Forwarder forwarder(loopback_tcp(collector.port()));
        for (int i = 0; i < 2000; ++i) {
            forwarder.on_entry(LogEntry{log_level_info, 0, 1, "drained " + std::to_string(i)});
        }
    }
    ASSERT_TRUE(utils::testing::wait_until([&] {
        const auto c = collector.connections();
        return !c.empty() && c[0].size() == 2000;
    })) << "entries lost at shutdown";
    // The last entry in the last place shows that the order was kept.
    EXPECT_NE(collector.connections()[0][1999].find("drained 1999"), std::string::npos);
}

// With the collector down the destructor gives up once drain_ms have passed on its clock.
TEST(LoopbackTcpTest, DestructorGivesUpAfterTheDrainTime) {
    // The forwarder's clock reads this variable by reference, so it is declared first and outlives
    // the forwarder.
    std::atomic<uint64_t> fake_ms{5000};
    ForwarderOptions options = loopback_tcp(9);
    options.drain_ms = 2000;
    auto forwarder = forward::make_forwarder_with_clock(
        options, [&] { return fake_ms.load(); }, 5);
    forwarder->on_entry(LogEntry{log_level_info, 0, 1, "never sent"});
    // Waits for the first failed connection, so that the destructor meets a collector already
    // known to be down.
    ASSERT_TRUE(utils::testing::wait_until([&] { return forwarder->counts().failures >= 1; }));
    std::atomic<bool> destroyed{false};
    // The destructor blocks until the clock has moved on, so it runs on another thread while this
    // one advances the clock.
    std::thread destroyer([&] {
        forwarder.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Real time has passed but the fake clock stands still, so the destructor must still be
    // waiting.
    EXPECT_FALSE(destroyed) << "gave up before the drain time";
    // From 5000 to 7000, which is exactly drain_ms.
    fake_ms += 2000;
    EXPECT_TRUE(utils::testing::wait_until([&] { return destroyed.load(); }));
    destroyer.join();
}

#ifndef _WIN32

using utils::testing::TempDir;

TEST(ForwardBackoffTest, DoublesFromOneSecondUpToThirty) {
    forward::Backoff backoff;
    std::vector<uint32_t> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(backoff.next());
    // After 16000 doubling would give 32000, which is capped at 30000 and stays there.
    EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    backoff.reset();
    EXPECT_EQ(backoff.next(), 1000u);
}

// A collector that is down: connects are retried on the backoff's schedule of the forwarder's
// clock, and logging calls only queue.
TEST(ForwarderTest, ReconnectsOnTheBackoffScheduleOfItsClock) {
    std::atomic<uint64_t> fake_ms{1000000};
    ForwarderOptions options;
    options.transport = "tcp";
    options.host = "127.0.0.1";
    options.port = 9;  // discard: nothing listens on loopback
    // The destructor must not wait for queued entries here, as nobody advances the clock at the
    // end of the test.
    options.drain_ms = 0;
    auto forwarder = forward::make_forwarder_with_clock(
        options, [&] { return fake_ms.load(); }, 5);
    const auto failures_reach = [&](uint64_t n) {
        return utils::testing::wait_until([&] { return forwarder->counts().failures >= n; });
    };
    ASSERT_TRUE(failures_reach(1));
    const std::vector<uint64_t> waits = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (size_t i = 0; i < waits.size(); ++i) {
        // Stops one millisecond before the retry is due, gives the forwarder real time to make a
        // wrong early attempt, and then adds the missing millisecond. In the first round the clock
        // goes from 1000000 to 1000999 with one failure, and at 1001000 the second follows.
        fake_ms += waits[i] - 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(forwarder->counts().failures, i + 1) << "early attempt before wait " << waits[i];
        fake_ms += 1;
        EXPECT_TRUE(failures_reach(i + 2)) << "no attempt after wait " << waits[i];
    }
}

// Returns the status of std::system unchanged. Callers compare it with 0, which means that the
// command ran and succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

bool running_as_root() { return ::geteuid() == 0; }

// The prefix that runs a daemon as an unprivileged user when the tests run as root.
std::string unprivileged() {
    // The space at the end lets callers put the command right behind the prefix.
    return running_as_root() ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

// Starts `command` (through /bin/sh, exec'd so that the shell's PID is the program's) and
// returns its PID.
pid_t spawn(const std::string& command, const std::string& log) {
    // If fork fails, the -1 is returned as it is, and stop() ignores it. The child gets a process
    // group of its own, so that signals sent to the test's group do not reach it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const std::string line = "exec " + command + " >" + log + " 2>&1";
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Asks the process to end, waits up to 500 * 10 ms = 5 seconds and then kills it. It also reaps
// the process, so that no zombie is left.
void stop(pid_t& pid, int signal = SIGTERM) {
    // To kill(), 0 and -1 mean a whole group or every process that may be signalled, so a PID that
    // is not set must not get there.
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Returns 0 just while the child is still running. If the loop has already reaped it, the
    // result is -1 and no signal goes to a PID that may belong to another process by now.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The caller's variable is cleared, so a second stop does nothing.
    pid = -1;
}

// Test certificates: a CA, a server certificate for localhost and 127.0.0.1, a client
// certificate "client.test", and a second CA that signed neither.
bool make_certificates(const std::string& dir) {
    const std::string d = dir + "/";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string ext = d + "server.ext";
    utils::testing::write_text(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    utils::testing::write_text(d + "client.ext", "subjectAltName=DNS:client.test\n");
    // The order matters: the CA must exist before it can sign the server and client requests. The
    // final chmod makes the keys readable for a daemon that runs as another user.
    const std::vector<std::string> commands = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
            "ca.key -out " + d + "ca.pem",
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout " + d +
            "other.key -out " + d + "other.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d +
            "server.key -out " + d + "server.csr",
        "openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
            "ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d + "server.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=client.test -keyout " + d +
            "client.key -out " + d + "client.csr",
        "openssl x509 -req -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d +
            "ca.key -CAcreateserial -days 2 -extfile " + d + "client.ext -out " + d + "client.pem",
        "chmod 0644 " + d + "*.key " + d + "*.pem",
    };
    // Later commands need the files of earlier ones, so the first failure ends the work and the
    // fixture skips the test.
    for (const std::string& c : commands) {
        if (run(c + quiet) != 0) return false;
    }
    return true;
}

// Whether something accepts TCP connections on loopback `port`.
bool accepts(int port) {
    // Makes a real connection and closes it at once, so the listener sees a session without data.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// One record of the collector's output file: the fields it parsed.
struct Parsed {
    // The order is that of the template in the daemon's configuration; records() fills the fields
    // by position.
    std::string input, severity, facility, time, host, app, procid, msgid, sd, msg;
};

// A private rsyslogd: a unix socket input, UDP, TCP, TLS and mutual-TLS inputs on loopback,
// every parsed field of every message into one file.
class Rsyslog {
public:
    explicit Rsyslog(const std::string& dir) : dir_(dir) {}
    ~Rsyslog() { stop(pid_); }

    // Starts the daemon; with ports of 0 it picks free ones, else it takes those of the last run.
    bool start(std::string& why) {
        const std::string d = dir_ + "/";
        // The UDP port has to be chosen here, in the range 20000 to 39999: PID 45123 gives 20000 +
        // 5123 = 25123. It is kept for a restart.
        if (udp_port_ == 0) udp_port_ = 20000 + (::getpid() % 20000);
        // With port 0 the daemon picks a free port and writes its number to the named file, which
        // is read further down.
        const auto tcp_input = [&](const std::string& name, int port, const std::string& tls) {
            return "input(type=\"imtcp\" name=\"" + name + "\" address=\"127.0.0.1\" port=\"" +
                   std::to_string(port) + "\" listenPortFileName=\"" + d + name + ".port\"" + tls +
                   ")\n";
        };
        // The socket input is told to take time and PID from the message, so that the tests see
        // what the forwarder sent. The template writes ten fields separated by "|", the message
        // last and escaped as JSON, so that a message of several lines stays one line in the file.
        const std::string conf =
            "global(workDirectory=\"" + d +
            "work\" maxMessageSize=\"256k\"\n"
            " defaultNetstreamDriverCAFile=\"" +
            d + "ca.pem\" defaultNetstreamDriverCertFile=\"" + d +
            "server.pem\" defaultNetstreamDriverKeyFile=\"" + d +
            "server.key\")\n"
            "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
            "input(type=\"imuxsock\" Socket=\"" +
            d +
            "log.sock\" IgnoreTimestamp=\"off\" UseSysTimeStamp=\"off\" UsePIDFromSystem=\"off\")\n"
            "module(load=\"imudp\")\n"
            "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
            std::to_string(udp_port_) +
            "\" name=\"udp\")\n"
            "module(load=\"imtcp\" maxSessions=\"50\")\n" +
            tcp_input("tcp", tcp_port_, "") +
            tcp_input("tls", tls_port_,
                      " streamDriver.name=\"ossl\" streamDriver.mode=\"1\" "
                      "streamDriver.authMode=\"anon\"") +
            tcp_input("mtls", mtls_port_,
                      " streamDriver.name=\"ossl\" streamDriver.mode=\"1\" "
                      "streamDriver.authMode=\"x509/name\""
                      " permittedPeer=[\"client.test\"]") +
            "template(name=\"fields\" type=\"string\" "
            "string=\"%inputname%|%syslogseverity%|%syslogfacility%|"
            "%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|%msgid%|%structured-data%"
            "|"
            "%msg:::json%\\n\")\n"
            "*.* action(type=\"omfile\" file=\"" +
            d + "out.log\" template=\"fields\")\n";
        // The daemon may run as another user and has to create its socket, port files and output
        // here.
        run("mkdir -p " + d + "work && chmod 0777 " + dir_ + " " + d + "work");
        // The daemon writes the port files only for ports it picks itself.
        const bool restart = tcp_port_ != 0;
        // Port files of an earlier attempt would satisfy the wait below before the daemon has
        // written its own.
        if (!restart) {
            for (const char* name : {"tcp", "tls", "mtls"})
                std::remove((d + name + ".port").c_str());
        }
        // A killed daemon leaves its socket file behind, and the wait below would take it for a
        // sign that the new one is up.
        std::remove((d + "log.sock").c_str());
        utils::testing::write_text(d + "rsyslog.conf", conf);
        // Checks the configuration without starting the daemon, so that an old version or a
        // missing module is reported with its own text.
        if (run("rsyslogd -N1 -f " + d + "rsyslog.conf >" + d + "check.txt 2>&1") != 0) {
            why =
                "rsyslogd refuses the configuration: " + utils::testing::read_file(d + "check.txt");
            return false;
        }
        pid_ =
            spawn(unprivileged() + "rsyslogd -n -f " + d + "rsyslog.conf -i " + d + "rsyslog.pid",
                  d + "rsyslogd.txt");
        // On a first start the port files show that the inputs are open. On a restart no such
        // files are written, so the known ports are tried instead.
        const bool up = utils::testing::wait_until([&] {
            if (restart)
                return utils::testing::exists(d + "log.sock") && accepts(tcp_port_) &&
                       accepts(mtls_port_);
            return utils::testing::exists(d + "log.sock") &&
                   utils::testing::exists(d + "tcp.port") &&
                   utils::testing::exists(d + "tls.port") &&
                   utils::testing::exists(d + "mtls.port");
        });
        // pid_ stays set, so the destructor still stops a daemon that is running but not ready.
        if (!up) {
            why = "rsyslogd did not start: " + utils::testing::read_file(d + "rsyslogd.txt");
            return false;
        }
        if (restart) return true;
        // An empty file gives 0, which means that the number is not there yet.
        const auto port_of = [&](const char* name) {
            return std::atoi(utils::testing::read_file(d + name + ".port").c_str());
        };
        // A port file exists before the daemon has written its number.
        utils::testing::wait_until(
            [&] { return port_of("tcp") > 0 && port_of("tls") > 0 && port_of("mtls") > 0; });
        tcp_port_ = port_of("tcp");
        tls_port_ = port_of("tls");
        mtls_port_ = port_of("mtls");
        return true;
    }
    // SIGKILL gives the daemon no chance to finish its work or to close its connections in an
    // orderly way.
    void kill_now() { stop(pid_, SIGKILL); }
    void stop_now() { stop(pid_); }

    // Reads the whole output file again at each call. Before the first message the file may not
    // exist, which gives an empty result.
    std::vector<Parsed> records() const {
        std::vector<Parsed> result;
        std::vector<std::string> lines;
        const std::string text = utils::testing::exists(dir_ + "/out.log")
                                     ? utils::testing::read_file(dir_ + "/out.log")
                                     : "";
        boost::split(lines, text, boost::is_any_of("\n"));
        for (const std::string& line : lines) {
            std::vector<std::string> f;
            boost::split(f, line, boost::is_any_of("|"));
            // Skips the empty piece after the last line break and a line that is not completely
            // written yet.
            if (f.size() < 10) continue;
            std::string msg = f[9];
            // A "|" inside the message was split too and is put back: "a|b" arrives as f[9] = "a"
            // and f[10] = "b".
            for (size_t i = 10; i < f.size(); ++i) msg += "|" + f[i];
            result.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], msg});
        }
        return result;
    }
    // The records whose message holds `part` (of `app`, when given), waiting until there are
    // `count` of them.
    std::vector<Parsed> wait_for(const std::string& part, size_t count = 1,
                                 const std::string& app = "") const {
        // When the time runs out, whatever was found is returned, so callers check the size. A
        // test that expects nothing therefore waits for the whole limit.
        std::vector<Parsed> found;
        utils::testing::wait_until([&] {
            // Each round reads all records from the start, so the matches of the round before must
            // go.
            found.clear();
            for (const Parsed& r : records()) {
                if (r.msg.find(part) != std::string::npos && (app.empty() || r.app == app))
                    found.push_back(r);
            }
            return found.size() >= count;
        });
        return found;
    }

    std::string socket() const { return dir_ + "/log.sock"; }
    int udp_port() const { return udp_port_; }
    int tcp_port() const { return tcp_port_; }
    int tls_port() const { return tls_port_; }
    int mtls_port() const { return mtls_port_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    // In this and the following ports, 0 means not chosen yet. start() takes a set tcp_port_ as
    // the sign of a restart.
    int udp_port_ = 0;
    int tcp_port_ = 0;
    int tls_port_ = 0;
    int mtls_port_ = 0;
};

// Sets the process's zone to UTC for the test and restores it after.
class UtcZone {
public:
    UtcZone() {
        // The value is copied before setenv changes it. Whether TZ was set is kept apart from its
        // text, because an empty TZ and a missing one are different settings. tzset makes the C
        // library read the variable again.
        const char* old = std::getenv("TZ");
        if (old != nullptr) old_ = old;
        had_ = old != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// Microseconds since the epoch, the unit in which the entries carry their time.
uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The default time is taken anew at every call. 1234 stands in the entry's thread field; the
// journal test shows that field as TID.
void send(Forwarder& forwarder, LogLevel level, const std::string& text, uint64_t time = now_us()) {
    forwarder.on_entry(LogEntry{level, time, 1234, text});
}

// A global logger that records what the front end hands its listeners, for the forwarders'
// own warnings.
class RecordedLog {
public:
    RecordedLog()
        : logger_(dir_.path(), dir_.path(), "", "forward-test", 0, "tag"),
          recorder_(std::make_shared<utils::testing::RecordingListener>()) {
        // The logger is installed for the life of this object, and the one before it is remembered
        // and put back.
        previous_ = global_logger();
        set_global_logger(&logger_);
        logger_.add_listener(recorder_);
    }
    // Runs before the members are destroyed, so the global pointer does not point to a dead
    // logger.
    ~RecordedLog() { set_global_logger(previous_); }
    std::vector<std::string> containing(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& m : recorder_->messages()) {
            if (m.find(part) != std::string::npos) found.push_back(m);
        }
        return found;
    }
    Logger& logger() { return logger_; }

private:
    // Declared before the logger, which writes there, and so removed after it.
    TempDir dir_{"forward-log"};
    Logger logger_;
    std::shared_ptr<utils::testing::RecordingListener> recorder_;
    Logger* previous_ = nullptr;
};

class RsyslogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v rsyslogd >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "rsyslogd or openssl is not installed";
        }
        // An unprivileged daemon must be able to enter the directory to read the certificates and
        // its configuration.
        run("chmod 0755 " + dir_.path());
        if (!make_certificates(dir_.path()))
            GTEST_SKIP() << "openssl cannot make test certificates";
        std::string why;
        if (!rsyslog_.start(why)) GTEST_SKIP() << why;
    }

    // For "syslog" the socket path is used and the port keeps its default. The CA and server name
    // matter for TLS alone. The mutual TLS port has no transport name of its own, so that test
    // sets it itself.
    ForwarderOptions options(const std::string& transport, const std::string& app) const {
        ForwarderOptions o;
        o.transport = transport;
        o.app_name = app;
        o.hostname = "testhost";
        o.facility = 16;
        o.socket_path = rsyslog_.socket();
        o.host = "127.0.0.1";
        o.ca_file = dir_ / "ca.pem";
        o.server_name = "localhost";
        if (transport == "udp") o.port = rsyslog_.udp_port();
        if (transport == "tcp") o.port = rsyslog_.tcp_port();
        if (transport == "tls") o.port = rsyslog_.tls_port();
        return o;
    }

    UtcZone zone_;
    TempDir dir_{"forward-rsyslog"};
    // Declared after dir_, so the daemon is stopped before its directory is removed. UtcZone comes
    // first, so that the daemon inherits UTC.
    Rsyslog rsyslog_{dir_.path()};
};

// The time stamp rsyslog shows for a message sent at `time`: local lines carry seconds only.
std::string shown_time(uint64_t time, bool fractions) {
    // For the time 1700000000654321 the seconds are 1700000000 and the rest is 654321. With
    // fractions the result is 2023-11-14T22:13:20.654321Z, without them 2023-11-14T22:13:20+00:00.
    const std::time_t seconds = static_cast<std::time_t>(time / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string result = text;
    if (fractions) {
        char micro[16];
        // The zeros in front matter: 5 microseconds are .000005, not .5.
        std::snprintf(micro, sizeof micro, ".%06lu", static_cast<unsigned long>(time % 1000000));
        result += micro;
    }
    // Local lines carry no zone: the collector shows its own; RFC 5424 ones show UTC as "Z".
    return result + (fractions ? "Z" : "+00:00");
}

TEST_F(RsyslogTest, EachTransportIsParsedFieldByField) {
    struct Case {
        const char* transport;
        const char* input;
        bool rfc5424;
        size_t long_kept;  // how much of a 20 KB message arrives
    };
    const std::vector<Case> cases = {
        {"syslog", "imuxsock", false, 20000},
        {"udp", "udp", true, 1900},
        {"tcp", "tcp", true, 20000},
        {"tls", "tls", true, 20000},
    };
    // Rounded down to a whole second plus a fixed fraction, so that the six digits expected from
    // the collector are the same on every run.
    const uint64_t time = now_us() / 1000000 * 1000000 + 654321;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        const std::string app = std::string("fw-") + c.transport;
        auto forwarder = std::make_shared<Forwarder>(options(c.transport, app));
        send(*forwarder, log_level_warning, std::string("plain ") + c.transport, time);
        send(*forwarder, log_level_critical, std::string("first ") + c.transport + "\nsecond line",
             time);
        send(*forwarder, log_level_debug,
             std::string("long ") + c.transport + " " + std::string(20000, 'x'), time);
        ASSERT_TRUE(forwarder->flush(5000));

        // The transport is part of the text, because all cases write to the same output file.
        const std::vector<Parsed> plain = rsyslog_.wait_for(std::string("plain ") + c.transport);
        ASSERT_EQ(plain.size(), 1u);
        const Parsed& p = plain[0];
        std::printf(
            "[%s] input=%s severity=%s facility=%s time=%s host=%s app=%s procid=%s msgid=%s sd=%s "
            "msg=%s\n",
            c.transport, p.input.c_str(), p.severity.c_str(), p.facility.c_str(), p.time.c_str(),
            p.host.c_str(), p.app.c_str(), p.procid.c_str(), p.msgid.c_str(), p.sd.c_str(),
            p.msg.c_str());
        EXPECT_EQ(p.input, c.input);
        EXPECT_EQ(p.severity, "4");
        EXPECT_EQ(p.facility, "16");
        EXPECT_EQ(p.app, app);
        EXPECT_EQ(p.procid, std::to_string(::getpid()));
        EXPECT_EQ(p.time, shown_time(time, c.rfc5424));
        // Trimmed because the parser can leave the blank after the header in front of the message.
        EXPECT_EQ(boost::trim_copy(p.msg), std::string("plain ") + c.transport);
        // A local line has no message ID and no structured data, and the host comes from the
        // collector, so these are checked for RFC 5424 messages alone.
        if (c.rfc5424) {
            EXPECT_EQ(p.host, "testhost");
            EXPECT_EQ(p.msgid, "-");
            EXPECT_EQ(p.sd, "-");
        }

        const std::vector<Parsed> multi = rsyslog_.wait_for(std::string("first ") + c.transport);
        ASSERT_EQ(multi.size(), 1u) << "a multi-line message is one record";
        EXPECT_EQ(multi[0].severity, "2");
        EXPECT_NE(multi[0].msg.find("second line"), std::string::npos) << multi[0].msg;

        const std::vector<Parsed> long_one = rsyslog_.wait_for(std::string("long ") + c.transport);
        ASSERT_EQ(long_one.size(), 1u);
        EXPECT_EQ(long_one[0].severity, "7");
        // Neither the word "long" nor a transport name contains an x, so the count is exactly how
        // much of the filler arrived.
        const size_t xs = std::count(long_one[0].msg.begin(), long_one[0].msg.end(), 'x');
        if (c.long_kept == 20000) {
            EXPECT_EQ(xs, 20000u);
        } else {
            // A UDP message is cut to fit a datagram of about 2 KB. The header takes its share, so
            // the filler ends up between 1900 and 2048 bytes.
            EXPECT_LT(xs, 2048u);
            EXPECT_GT(xs, c.long_kept);
        }
    }
}

// A line too large for a datagram of the local socket is cut until it fits, and the entries
// after it go on.
TEST_F(RsyslogTest, LocalLineTooLargeForADatagramIsCut) {
    auto forwarder = std::make_shared<Forwarder>(options("syslog", "fw-big"));
    // Half a megabyte is more than the local socket takes in one datagram.
    send(*forwarder, log_level_info, "big syslog " + std::string(512 * 1024, 'b'));
    send(*forwarder, log_level_info, "after the big one");
    ASSERT_TRUE(forwarder->flush(5000));
    EXPECT_EQ(rsyslog_.wait_for("after the big one", 1, "fw-big").size(), 1u);
    // How much is left depends on the socket's limit, so just the beginning of the text is looked
    // for.
    EXPECT_EQ(rsyslog_.wait_for("big syslog bbbb", 1, "fw-big").size(), 1u);
}

TEST_F(RsyslogTest, LongAppNameIsCutAtACharacterBoundary) {
    const std::string app =
        std::string(46, 'a') + "\xc3\xa9\xc3\xa9";  // 50 bytes; the cut falls inside
    auto forwarder = std::make_shared<Forwarder>(options("tcp", app));
    send(*forwarder, log_level_info, "utf8 cut \xc3\xa9");
    ASSERT_TRUE(forwarder->flush(5000));
    const std::vector<Parsed> found = rsyslog_.wait_for("utf8 cut");
    ASSERT_EQ(found.size(), 1u);
    // 46 + 2 = 48 bytes, the longest application name RFC 5424 allows. The second two-byte
    // character is left out whole.
    EXPECT_EQ(found[0].app, std::string(46, 'a') + "\xc3\xa9");
    EXPECT_EQ(found[0].severity, "6");
}

TEST_F(RsyslogTest, MutualTlsPresentsTheClientCertificate) {
    ForwarderOptions o = options("tls", "fw-mtls");
    // options() has set the port of the plain TLS input, which does not ask for a client
    // certificate.
    o.port = rsyslog_.mtls_port();
    o.cert_file = dir_ / "client.pem";
    o.key_file = dir_ / "client.key";
    auto forwarder = std::make_shared<Forwarder>(o);
    send(*forwarder, log_level_error, "mutual hello");
    ASSERT_TRUE(forwarder->flush(5000));
    const std::vector<Parsed> found = rsyslog_.wait_for("mutual hello");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].input, "mtls");
    EXPECT_EQ(found[0].severity, "3");
    EXPECT_EQ(found[0].app, "fw-mtls");

    // Without the client certificate the collector refuses the session.
    ForwarderOptions anonymous = o;
    anonymous.cert_file.clear();
    anonymous.key_file.clear();
    // The entry can never be delivered, so this is how long the destructor goes on trying at the
    // end of the block.
    anonymous.drain_ms = 300;
    {
        // Takes up the warnings that the refused forwarder logs. It is declared first, so it is
        // still there while the forwarder is destroyed.
        RecordedLog log;
        Forwarder refused(anonymous);
        send(refused, log_level_error, "anonymous hello");
        // Delivery cannot succeed, so the result is not looked at; the call gives the forwarder
        // time to try.
        refused.flush(1500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(rsyslog_.wait_for("anonymous hello", 1).empty());
}

TEST_F(RsyslogTest, TlsAcceptsTheAddressTheCertificateNames) {
    ForwarderOptions o = options("tls", "fw-tls-address");
    o.server_name.clear();  // the host, 127.0.0.1, which the certificate carries
    auto forwarder = std::make_shared<Forwarder>(o);
    send(*forwarder, log_level_info, "by address");
    // The name check has to compare the address with the certificate's IP entry and not with its
    // DNS entry.
    ASSERT_TRUE(forwarder->flush(5000));
    EXPECT_EQ(rsyslog_.wait_for("by address", 1, "fw-tls-address").size(), 1u);
}

TEST_F(RsyslogTest, WrongCaOrHostNameIsRefusedWithOneWarning) {
    struct Case {
        const char* name;
        std::string ca;
        std::string server_name;
        const char* reason;
    };
    // In the first case the collector's certificate is signed by a CA the forwarder does not
    // trust; in the others the CA is right and the name is not. The reasons are texts of OpenSSL.
    const std::vector<Case> cases = {
        {"wrong CA", dir_ / "other.pem", "localhost", "certificate verify failed"},
        {"wrong host name", dir_ / "ca.pem", "wrong.example", "hostname mismatch"},
        {"wrong address", dir_ / "ca.pem", "127.0.0.2", "IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedLog log;
        std::atomic<uint64_t> fake_ms{0};
        ForwarderOptions o = options("tls", "fw-refused");
        o.ca_file = c.ca;
        o.server_name = c.server_name;
        // The clock stands still at the end of the test, so the destructor must not wait for a
        // drain time to pass.
        o.drain_ms = 0;
        auto forwarder = forward::make_forwarder_with_clock(
            o, [&] { return fake_ms.load(); }, 5);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            send(*forwarder, log_level_info, "refused entry " + std::to_string(i));
        const auto took = std::chrono::steady_clock::now() - started;
        // Measures the logging calls alone. They should just queue, however long the failing
        // handshake takes.
        EXPECT_LT(took, std::chrono::seconds(1)) << "logging waited for the collector";
        ASSERT_TRUE(utils::testing::wait_until([&] { return forwarder->counts().failures >= 1; }));
        // Moves on by the first backoff step of 1000 ms, which makes the second attempt due.
        fake_ms += 1000;
        ASSERT_TRUE(utils::testing::wait_until([&] { return forwarder->counts().failures >= 2; }));
        const std::vector<std::string> warnings = log.containing("forwarder to tls");
        // Looked at after the second failure, so that a repeated warning would show up here.
        ASSERT_EQ(warnings.size(), 1u) << "one warning for repeated failures";
        EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
        // A connection counts once the certificate has been accepted. An open TCP connection with
        // a failed handshake does not.
        EXPECT_EQ(forwarder->counts().connects, 0u);
        std::printf("[%s] %s\n", c.name, warnings[0].c_str());
    }
    EXPECT_TRUE(rsyslog_.wait_for("refused entry", 1).empty());
}

// Kills the collector in the middle of a stream and starts it again: every entry the queue did
// not drop arrives, and the note with the number dropped comes first after the break.
TEST_F(RsyslogTest, CollectorRestartLosesNothingQueued) {
    ForwarderOptions o = options("tcp", "fw-restart");
    // Far less than the outage produces: 1000 entries of about 109 bytes of text are some 109000
    // bytes against 32768.
    o.queue_bytes = 32 * 1024;
    auto forwarder = std::make_shared<Forwarder>(o);
    std::vector<double> call_us;
    int next = 0;
    // Numbers the entries without gaps, so that lost and repeated ones can be told from the output
    // file. It also records how long each logging call took.
    const auto log_one = [&] {
        const std::string text = "seq " + std::to_string(next++) + " " + std::string(100, 'r');
        const auto before = std::chrono::steady_clock::now();
        send(*forwarder, log_level_info, text);
        const auto after = std::chrono::steady_clock::now();
        call_us.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    };
    // Up, then killed for a second (the small queue overflows), then started again; logging goes
    // on until the forwarder is back, then 500 more entries.
    while (next < 1000) {
        log_one();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    rsyslog_.kill_now();
    while (next < 2000) {
        log_one();
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    std::string why;
    ASSERT_TRUE(rsyslog_.start(why)) << why;
    // The second connection shows that the forwarder is back. The bound on the rounds keeps the
    // test from running forever if it never comes.
    for (int i = 0; i < 40000 && forwarder->counts().connects < 2; ++i) {
        log_one();
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    // Entries from this number on are logged while the connection is up, so none of them may be
    // missing.
    const int back_from = next;
    for (int i = 0; i < 500; ++i) {
        log_one();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    const int total = next;
    ASSERT_TRUE(forwarder->flush(40000));
    const Forwarder::Counts counts = forwarder->counts();
    // Once the last entry is in the file, the earlier ones sent over the same connection are there
    // too.
    rsyslog_.wait_for("seq " + std::to_string(total - 1));
    std::set<int> received;
    // The sums below hold just if no entry waiting to be sent again was given up.
    ASSERT_EQ(counts.resend_dropped, 0u);
    size_t duplicates = 0;
    std::vector<std::string> notes;
    for (const Parsed& r : rsyslog_.records()) {
        if (r.app != "fw-restart") continue;
        if (r.msg.find("dropped") != std::string::npos) notes.push_back(r.msg);
        const size_t at = r.msg.find("seq ");
        if (at == std::string::npos) continue;
        // The offset 4 skips "seq ". An entry sent before the break and again after it appears
        // twice; this is allowed and counted, not treated as an error.
        if (!received.insert(std::atoi(r.msg.c_str() + at + 4)).second) ++duplicates;
    }
    std::sort(call_us.begin(), call_us.end());
    std::printf(
        "restart: queued %llu sent %llu dropped %llu resent %llu resend-dropped %llu connects "
        "%llu; received %zu distinct, %zu twice, lost %lld\n",
        static_cast<unsigned long long>(counts.queued),
        static_cast<unsigned long long>(counts.sent),
        static_cast<unsigned long long>(counts.dropped),
        static_cast<unsigned long long>(counts.resent),
        static_cast<unsigned long long>(counts.resend_dropped),
        static_cast<unsigned long long>(counts.connects), received.size(), duplicates,
        static_cast<long long>(total) - static_cast<long long>(counts.dropped) -
            static_cast<long long>(received.size()));
    std::printf("restart: on_entry median %.2f us, 99th %.2f us, max %.2f us\n",
                call_us[call_us.size() / 2], call_us[call_us.size() * 99 / 100], call_us.back());
    EXPECT_GE(counts.connects, 2u);
    ASSERT_GT(counts.dropped, 0u) << "the outage should overflow the small queue";
    // Every number either arrived at least once or was counted as dropped: with 3000 logged and
    // 700 dropped, 2300 distinct numbers must be in the file.
    EXPECT_EQ(received.size() + counts.dropped, static_cast<size_t>(total)) << "entries lost";
    // The queue drops its oldest entries: what arrives of the entries before the break is all of
    // them up to some point (those still queued at the break may be dropped later), most of them.
    int prefix = 0;
    while (received.count(prefix) == 1) ++prefix;
    EXPECT_GT(prefix, 900);
    // After the first missing number nothing more from before the break may arrive, because the
    // queue gives up its oldest entries first.
    for (int i = prefix; i < 1000; ++i)
        EXPECT_EQ(received.count(i), 0u) << "seq " << i << " arrived after a gap";
    // Everything logged once the forwarder was back arrives.
    for (int i = back_from; i < total; ++i) EXPECT_EQ(received.count(i), 1u) << "seq " << i;
    // Each note counts the entries dropped since the one before; together they count them all.
    ASSERT_FALSE(notes.empty());
    uint64_t noted = 0;
    for (const std::string& note : notes) {
        EXPECT_NE(note.find(" log entries were dropped while the queue was full"),
                  std::string::npos)
            << note;
        // The number dropped is the first run of digits in the note.
        noted += std::strtoull(note.c_str() + note.find_first_of("0123456789"), nullptr, 10);
    }
    EXPECT_EQ(noted, counts.dropped);
}

TEST_F(RsyslogTest, ListenerOfTheLoggerUntilDestroyed) {
    RecordedLog log;
    {
        // The end of the block releases the only pointer the test holds. If the logger kept the
        // forwarder alive, the next warning would still arrive and fail the last check.
        auto forwarder = std::make_shared<Forwarder>(options("udp", "fw-logger"));
        log.logger().add_listener(forwarder);
        log_warning("through the front end %d", 1);
        ASSERT_TRUE(forwarder->flush(5000));
    }
    log_warning("after the forwarder is gone %d", 2);
    const std::vector<Parsed> found = rsyslog_.wait_for("through the front end 1");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].severity, "4");
    // Gives a wrongly sent datagram time to reach the file before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(rsyslog_.wait_for("after the forwarder is gone", 1).empty());
}

TEST_F(RsyslogTest, RemovedListenerHearsNothingMore) {
    RecordedLog log;
    auto forwarder = std::make_shared<Forwarder>(options("udp", "fw-removed"));
    log.logger().add_listener(forwarder);
    log_warning("before the removal %d", 1);
    // The forwarder lives on after this, so the missing second message shows the effect of the
    // removal and not of a destructor.
    log.logger().remove_listener(forwarder);
    log_warning("after the removal %d", 2);
    ASSERT_TRUE(forwarder->flush(5000));
    ASSERT_EQ(rsyslog_.wait_for("before the removal 1").size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(rsyslog_.wait_for("after the removal", 1).empty());
}

TEST_F(RsyslogTest, CrashReportGoesFromTheSignalHandler) {
    const struct { const char* transport; } cases[] = {{"syslog"}, {"udp"}, {"tcp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        ForwarderOptions o = options(c.transport, std::string("fw-crash-") + c.transport);
        o.crash_reports = 1;
        // Runs in a child process, so that the signal handler and the crash report sink do not
        // stay behind in the test program.
        const test_support::ChildResult result = test_support::run_child([&] {
            static Forwarder* forwarder = new Forwarder(o);
            // The handler has to find a connection that is already open, so the child waits for
            // one. Exit code 3 tells this failure from others.
            if (!utils::testing::wait_until([&] { return forwarder->counts().connects >= 1; }))
                _exit(3);
            struct sigaction action {};
            // A lambda without captures converts to the plain function pointer that sa_handler
            // needs, so the report is a static array inside it.
            action.sa_handler = [](int) {
                static const char report[] =
                    "crash report: SIGSEGV at 0x0\nsaved /tmp/_crash04_prog.log";
                // The size of the array includes the terminating zero byte, which is not part of
                // the report.
                detail::call_crash_report_sinks(report, sizeof report - 1);
            };
            sigaction(SIGUSR1, &action, nullptr);
            // An ordinary signal takes the place of a crash, so that the child can go on and end
            // with code 0. raise() returns after the handler has run.
            raise(SIGUSR1);
            _exit(0);
        });
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const std::vector<Parsed> found =
            rsyslog_.wait_for("crash report: SIGSEGV", 1, std::string("fw-crash-") + c.transport);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].severity, "2");
        EXPECT_NE(found[0].msg.find("_crash04_prog.log"), std::string::npos);
    }
}

// A private systemd-journald in a user and mount namespace with its own /run, reached through
// the namespace's root; read back with journalctl -o json.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!utils::testing::exists("/lib/systemd/systemd-journald") ||
            run("command -v unshare >/dev/null 2>&1 && command -v journalctl >/dev/null 2>&1") !=
                0) {
            GTEST_SKIP() << "systemd-journald, journalctl or unshare is not installed";
        }
        // Inside the user namespace the process counts as root and may mount an empty /run, so the
        // journal of the machine is not touched. Each program in the chain replaces the one before
        // it, so pid_ ends up as the PID of journald.
        pid_ = spawn(unprivileged() +
                         "unshare -r -m --propagation private sh -c 'mount -t tmpfs tmpfs /run && "
                         "mkdir -p /run/systemd/journal && exec /lib/systemd/systemd-journald'",
                     dir_ / "journald.txt");
        // This link shows the file system as that process sees it, which makes its private /run
        // reachable from outside the namespace.
        root_ = "/proc/" + std::to_string(pid_) + "/root";
        if (!utils::testing::wait_until([&] { return utils::testing::exists(socket()); })) {
            const std::string why = utils::testing::read_file(dir_ / "journald.txt");
            // Done before the skip, which returns from SetUp. pid_ is then -1, so the stop in
            // TearDown does nothing.
            stop(pid_);
            GTEST_SKIP() << "systemd-journald does not start in a namespace here: " << why;
        }
    }
    void TearDown() override { stop(pid_); }

    std::string socket() const { return root_ + "/run/systemd/journal/socket"; }

    // The stored entries of `identifier`, one JSON object a line, waiting for `count`.
    std::vector<std::string> entries(const std::string& identifier, size_t count) const {
        // As with the collector, the result may hold fewer entries than asked for when the time
        // runs out.
        std::vector<std::string> found;
        utils::testing::wait_until([&] {
            const std::string out = dir_ / "journal.json";
            // Reads the journal files directly and runs anew in each round. --all is needed for
            // the large message, which journalctl would otherwise not print in full.
            run("journalctl -D " + root_ + "/run/log/journal -o json --all SYSLOG_IDENTIFIER=" +
                identifier + " >" + out + " 2>/dev/null");
            std::vector<std::string> lines;
            const std::string text = utils::testing::read_file(out);
            boost::split(lines, text, boost::is_any_of("\n"));
            found.clear();
            for (const std::string& line : lines) {
                if (!line.empty()) found.push_back(line);
            }
            return found.size() >= count;
        });
        return found;
    }

    TempDir dir_{"forward-journal"};
    pid_t pid_ = -1;
    std::string root_;
};

std::string field(const std::string& json, const std::string& key) {
    // The opening quote is part of the search text, so a key cannot match the end of a longer one:
    // PID is not found inside "SYSLOG_PID".
    const std::string start = "\"" + key + "\":\"";
    const size_t at = json.find(start);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + start.size();
    // The value ends at the first quote without a backslash before it. It is returned as it stands
    // in the JSON text, so a line break in a message stays the two characters \n.
    size_t end = from;
    while (end < json.size() && !(json[end] == '"' && json[end - 1] != '\\')) ++end;
    return json.substr(from, end - from);
}

TEST_F(JournalTest, EntriesAreStoredWithTheirFields) {
    ForwarderOptions o;
    o.transport = "journal";
    o.socket_path = socket();
    o.app_name = "fw-journal";
    o.facility = 16;
    auto forwarder = std::make_shared<Forwarder>(o);
    forwarder->on_entry(LogEntry{log_level_error, now_us(), 4321, "journal plain"});
    forwarder->on_entry(LogEntry{log_level_warning, now_us(), 4321, "journal first\nsecond line"});
    // More than a local datagram carries, so this entry has to reach journald in another way than
    // the two before it.
    const std::string large = "journal large " + std::string(400 * 1024, 'j');
    forwarder->on_entry(LogEntry{log_level_info, now_us(), 4321, large});
    ASSERT_TRUE(forwarder->flush(5000));
    const std::vector<std::string> stored = entries("fw-journal", 3);
    ASSERT_EQ(stored.size(), 3u);
    std::map<std::string, std::string> by_start;
    // The first 13 characters, such as "journal plain", differ between the three messages and
    // serve as the key, so the order of the entries does not matter.
    for (const std::string& entry : stored) by_start[field(entry, "MESSAGE").substr(0, 13)] = entry;

    const std::string& plain = by_start["journal plain"];
    std::printf("[journal] %s\n", plain.c_str());
    EXPECT_EQ(field(plain, "MESSAGE"), "journal plain");
    EXPECT_EQ(field(plain, "PRIORITY"), "3");
    EXPECT_EQ(field(plain, "SYSLOG_FACILITY"), "16");
    EXPECT_EQ(field(plain, "SYSLOG_IDENTIFIER"), "fw-journal");
    EXPECT_EQ(field(plain, "SYSLOG_PID"), std::to_string(::getpid()));
    EXPECT_EQ(field(plain, "TID"), "4321");
    // Names that begin with an underscore are set by journald itself, so this shows which way the
    // entry came in.
    EXPECT_EQ(field(plain, "_TRANSPORT"), "journal");

    EXPECT_EQ(field(by_start["journal first"], "MESSAGE"), "journal first\\nsecond line");
    EXPECT_EQ(field(by_start["journal first"], "PRIORITY"), "4");
    EXPECT_EQ(field(by_start["journal large"], "MESSAGE"), large)
        << "the sealed memory file's entry";
}

TEST_F(JournalTest, CrashReportCarriesItsCrashNumber) {
    ForwarderOptions o;
    o.transport = "journal";
    o.socket_path = socket();
    o.app_name = "fw-journal-crash";
    o.crash_reports = 1;
    const test_support::ChildResult result = test_support::run_child([&] {
        static Forwarder* forwarder = new Forwarder(o);
        if (!utils::testing::wait_until([&] { return forwarder->counts().connects >= 1; }))
            _exit(3);
        struct sigaction action {};
        action.sa_handler = [](int) {
            // The number in the file name, 05, is what the journal field further down must show as
            // 5, without the zero.
            static const char report[] = "crash report: SIGABRT\nsaved /tmp/_crash05_prog.log";
            detail::call_crash_report_sinks(report, sizeof report - 1);
        };
        sigaction(SIGUSR1, &action, nullptr);
        raise(SIGUSR1);
        _exit(0);
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> stored = entries("fw-journal-crash", 1);
    ASSERT_EQ(stored.size(), 1u);
    // 2 is the critical level, the same severity the syslog transports give a crash report.
    EXPECT_EQ(field(stored[0], "PRIORITY"), "2");
    EXPECT_EQ(field(stored[0], "CRASH_NUMBER"), "5");
    EXPECT_EQ(field(stored[0], "MESSAGE"), "crash report: SIGABRT\\nsaved /tmp/_crash05_prog.log");
}

#endif

}  // namespace
}  // namespace utils
