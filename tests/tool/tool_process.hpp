#pragma once
// Support for the tool's end-to-end tests: child processes and private loopback addresses,
// beside the helpers that every test shares.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace tool_test {

using namespace std::chrono_literals;
using utils::testing::read_file;
using utils::testing::TempDir;
using utils::testing::wait_until;

// The lines of `text`, without their line ends.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A child process with its standard output and error in files. The destructor kills it (by
// its PID) and reaps it if it is still running.
class Child {
public:
    // `stdout_fd`, when not -1, becomes the child's standard output in place of `out`.
    Child(const std::vector<std::string>& argv, const std::filesystem::path& out,
          const std::filesystem::path& err, const std::vector<std::string>& extra_env = {},
          int stdout_fd = -1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (stdout_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        }
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // `extra_env` entries ("NAME=value") replace inherited ones of the same name.
        std::vector<std::string> env_text = extra_env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& x : extra_env) {
                const auto name_end = x.find('=');
                replaced = replaced || entry.compare(0, name_end + 1, x, 0, name_end + 1) == 0;
            }
            if (!replaced) env_text.push_back(entry);
        }
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));
    }
    ~Child() {
        if (pid_ > 0 && running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    bool running() {
        if (reaped_) return false;
        const pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) reaped_ = true;
        return !reaped_;
    }

    void signal(int signo) {
        if (running()) kill(pid_, signo);
    }

    // Waits (bounded) for the child to end. False when it is still running.
    bool wait_exit(std::chrono::milliseconds limit = 5000ms) {
        return wait_until([this] { return !running(); }, limit);
    }

    // The exit status, or -1 when the child did not exit normally (or has not ended).
    int exit_status() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    // The signal that ended the child, or 0.
    int term_signal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// A loopback address 127.B.0.N that no other test process uses while this object lives.
// B is 0 unless TOOL_TEST_NET_OCTET sets another value (so that two checkouts can test at
// the same time); N runs from 2 (127.0.0.1 is left to the demo). Claims are lock files.
class LoopbackAddress {
public:
    LoopbackAddress() {
        int octet = 0;
        if (const char* v = std::getenv("TOOL_TEST_NET_OCTET")) octet = std::atoi(v);
        if (octet < 0 || octet > 255) octet = 0;
        const auto dir = std::filesystem::temp_directory_path();
        for (int n = 2; n <= 254; ++n) {
            const std::string address = "127." + std::to_string(octet) + ".0." + std::to_string(n);
            const auto lock = dir / ("tool-test-" + address + ".lock");
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                text_ = address;
                return;
            }
            close(fd);
        }
        throw std::runtime_error("no free loopback address for the test");
    }
    ~LoopbackAddress() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackAddress(const LoopbackAddress&) = delete;
    LoopbackAddress& operator=(const LoopbackAddress&) = delete;
    const std::string& text() const { return text_; }

private:
    int fd_ = -1;
    std::string text_;
};

}  // namespace tool_test
