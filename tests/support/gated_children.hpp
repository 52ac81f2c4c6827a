#pragma once

// Forks children that start their work at the same moment, and waits for them with a time
// limit. POSIX only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// Forks `count` children. Child `i` runs `body(i, gate)` and ends with code 0 when it returns;
// `gate()` waits until the parent has forked every child (code 4 when the gate breaks), so
// the children's work starts together after each one's set-up. Waits for each child up to
// `limit_s` seconds (a child that hangs is killed) and returns their wait statuses, one per
// child forked; a failed fork is a test failure and forks no more.
inline std::vector<int> run_gated_children(
    int count, const std::function<void(int index, const std::function<void()>& gate)>& body,
    int limit_s = 60) {
    std::vector<int> statuses;
    int gate[2];
    if (pipe(gate) != 0) {
        ADD_FAILURE() << "pipe failed";
        return statuses;
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (pid == 0) {
            close(gate[1]);
            const int read_end = gate[0];
            body(i, [read_end] {
                char byte = 0;
                if (::read(read_end, &byte, 1) != 0) _exit(4);  // the parent closes the gate
            });
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : pids) {
        int status = 0;
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == limit_s * 100) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(10000);
        }
        statuses.push_back(status);
    }
    return statuses;
}

}  // namespace test_support
