#pragma once
// Starts the tool's programs for the end-to-end tests and deals with them as their user
// would: standard output to a file or a pipe, a signal that ends them, the exit status, bounded
// waits; and gives each test a loopback address of its own. The only piece of the tests that
// differs by platform: tool_process_posix.cpp and tool_process_windows.cpp (with its helper
// send_ctrl_c.cpp) implement it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tool_test {

// The ways a user ends the tool: Ctrl+C, a termination request, a terminal that goes away.
enum class Signal { interrupt, terminate, hang_up };

class ToolProcess {
public:
    struct Launch {
        std::vector<std::string> argv;  // argv[0] is the program's path
        std::filesystem::path out;      // standard output; empty: a pipe, see read_output()
        std::filesystem::path err;      // standard error
        // A shared object loaded into the program before its own libraries (see
        // missing_preload()); empty for none.
        std::string preload;
        // The capacity asked of the output pipe in bytes; 0 for the platform's default.
        std::size_t pipe_size = 0;
        // Starts the program with standard output closed (`out` unused); see missing_closed_out().
        bool close_out = false;
    };

    // Starts the program with an empty standard input. Throws std::runtime_error when it
    // cannot be started.
    explicit ToolProcess(const Launch& launch);
    // Kills the child if it still runs, and waits for it.
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool running();
    // Waits (bounded) for the child to end. False when it still runs.
    bool wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The exit status, once the child has ended by exiting; empty before, and when a signal
    // ended it.
    std::optional<int> exit_status() const;

    // Sends `signal` to the child if it still runs. Throws std::logic_error for a signal that
    // missing() names a reason for.
    void send(Signal signal);

    // Standard output as a pipe: the bytes written that nobody has read yet, and everything
    // up to the end of the stream (bounded by the child's end).
    std::size_t unread_output() const;
    std::string read_output();
    // Waits for output and reads at most `max` bytes of it; empty at the end of the stream.
    std::string read_output_some(std::size_t max);
    // The capacity of the output pipe in bytes, as the system gave it; 0 when unknown.
    std::size_t pipe_capacity() const;

    // A program built into the directory of the running test program.
    static std::filesystem::path program(const std::string& name);
    // The exit status that a program reports whose main returns `value`.
    static int status_of_return(int value);
    // The signal's number, as the tool adds it to 128 for its exit status.
    static int signal_number(Signal signal);
    // What the programs' standard output makes of a line end ("\n" written in text mode).
    static const std::string& line_end();
    // Empty when this platform can send `signal` to a child, else the reason why not.
    static std::string missing(Signal signal);
    // Empty when this platform can preload a shared object, else the reason why not.
    static std::string missing_preload();
    // Empty when the tool on this platform ends on a signal while its output is stalled, else
    // the reason why not.
    static std::string missing_stalled_end();
    // Why a child cannot be started with a closed standard output, and its descriptors not be
    // named; empty where both work.
    static std::string missing_closed_out();

    // What the running child's descriptor `fd` refers to, as the system names it ("/dev/null",
    // "anon_inode:[eventpoll]", ...); empty when it is closed or the system does not tell.
    std::string descriptor(int fd) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A loopback address 127.B.P.N that no other test process uses while this object lives. B is 0
// unless TOOL_TEST_NET_OCTET sets another value (so that two checkouts can test at the same
// time); P is 0 for the POSIX programs and 1 for the Windows ones, whose claims are out of the
// POSIX tests' sight under Wine; N runs from 2 (127.0.0.1 is left to the demo). A claim is a
// lock file in the temporary directory, held exclusively.
class LoopbackAddress {
public:
    LoopbackAddress();
    ~LoopbackAddress();
    LoopbackAddress(const LoopbackAddress&) = delete;
    LoopbackAddress& operator=(const LoopbackAddress&) = delete;
    const std::string& text() const { return text_; }

private:
    // The B of the address.
    static int net_octet();

    std::string text_;
    std::intptr_t lock_ = -1;  // the lock file's descriptor or handle
};

inline int LoopbackAddress::net_octet() {
    const char* v = std::getenv("TOOL_TEST_NET_OCTET");
    const int octet = v ? std::atoi(v) : 0;
    return octet >= 0 && octet <= 255 ? octet : 0;
}

}  // namespace tool_test
