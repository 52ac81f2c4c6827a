#pragma once

// Runs a function in a forked child and collects what it wrote to stderr (a pipe or a raw
// pseudo-terminal), what it wrote to an extra report pipe, and how it ended.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace test_support {

struct ChildResult {
    std::string err;     // the bytes on the child's stderr
    std::string report;  // the bytes the child wrote to report_fd()
    int exit_code = -1;  // -1 when it did not exit normally
};

// In the child: the descriptor of the report pipe.
inline int& report_fd() {
    static int fd = -1;
    return fd;
}

inline void write_report(const std::string& text) {
    if (report_fd() < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(report_fd(), text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

enum class ErrKind { pipe, terminal };

// `no_color`: the child's NO_COLOR value, or null to unset it. The child ends with exit code 0
// when `f` returns.
inline ChildResult run_child(const std::function<void()>& f, ErrKind kind = ErrKind::pipe,
                             const char* no_color = nullptr) {
    ChildResult result;
    int err_read = -1;
    int err_write = -1;
    if (kind == ErrKind::terminal) {
        if (openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0) return result;
        termios raw{};
        tcgetattr(err_write, &raw);
        cfmakeraw(&raw);
        tcsetattr(err_write, TCSANOW, &raw);
    } else {
        int ends[2];
        if (pipe(ends) != 0) return result;
        err_read = ends[0];
        err_write = ends[1];
    }
    int reports[2];
    if (pipe(reports) != 0) return result;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        close(err_read);
        close(reports[0]);
        dup2(err_write, 2);
        close(err_write);
        report_fd() = reports[1];
        if (no_color != nullptr) {
            setenv("NO_COLOR", no_color, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        f();
        std::fflush(stderr);
        _exit(0);
    }
    close(err_write);
    close(reports[1]);
    pollfd fds[2] = {{err_read, POLLIN, 0}, {reports[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.err, &result.report};
    int open_count = 2;
    // Bounded: a child that hangs is given 30 seconds.
    for (int rounds = 0; open_count > 0 && rounds < 3000; ++rounds) {
        if (poll(fds, 2, 10) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (!(n < 0 && errno == EINTR)) {
                close(fds[i].fd);  // end of data (EIO on a terminal)
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    if (open_count > 0) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace test_support
