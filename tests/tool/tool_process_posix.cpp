// ToolProcess on POSIX: posix_spawn, signals by kill(), the status from waitpid().

#include "tool_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

// Starts a child with posix_spawn, follows it through waitpid and reads its output from a pipe.
// File actions prepare the child's descriptors 0 to 2, and the parent keeps the pipe's read end.
// Exit, status and kill all go through running(), which collects the ended child once and stores
// its status, so exit_status() has a value only after running() or wait_exit() has seen the end.
// Loopback addresses are claimed with flock on files in the temporary directory.
extern char** environ;

namespace tool_test {

struct ToolProcess::State {
    pid_t pid = -1;
    // What waitpid() filled in; it says how the child ended once `reaped` is true.
    int status = 0;
    // Set when running() has collected the child. From then on the system may give the pid to
    // another process, so it must be neither signalled nor waited for.
    bool reaped = false;
    // Stays -1 when standard output goes to a file or is closed.
    int pipe_read = -1;
};

namespace {

// The environment of the child: ours, with LD_PRELOAD set to `preload` when it is not empty.
// AddressSanitizer's check that it is loaded first would refuse the preloaded library.
std::vector<std::string> child_environment(const std::string& preload) {
    std::vector<std::string> env;
    // Used as it stands when our environment has no ASAN_OPTIONS.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (preload.empty()) {
            env.push_back(entry);
        } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            // Options are joined by colons, so "ASAN_OPTIONS=a=1" becomes
            // "ASAN_OPTIONS=a=1:verify_asan_link_order=0" and keeps its own settings.
            asan = entry + ":verify_asan_link_order=0";
        } else if (entry.rfind("LD_PRELOAD=", 0) != 0) {
            env.push_back(entry);
        }
    }
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
        env.push_back(asan);
    }
    return env;
}

}  // namespace

ToolProcess::ToolProcess(const Launch& launch) : state_(std::make_unique<State>()) {
    int pipe_fds[2] = {-1, -1};
    const bool piped = launch.out.empty() && !launch.close_out;
    // With O_CLOEXEC the child loses both original ends at exec; the copy that dup2 puts on
    // descriptor 1 does not carry the flag and stays open.
    if (piped && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
#ifdef F_SETPIPE_SZ
    if (piped && launch.pipe_size > 0) {
        // The result is not checked because the system may round or refuse the size;
        // pipe_capacity() tells what it gave.
        fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(launch.pipe_size));
    }
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.close_out) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else if (piped) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, launch.out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, launch.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The pointers borrow the strings of `launch`, and those in `env` borrow from `env_text`; both
    // must live until posix_spawn() returns. Each array ends with a null pointer.
    std::vector<char*> args;
    for (const auto& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(launch.preload);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&state_->pid, launch.argv.at(0).c_str(), &actions, nullptr,
                               args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy by now. If this one stayed open, read_output() would wait
    // forever, since the stream ends only when no writer is left.
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    if (rc != 0) {
        // The destructor does not run when the constructor throws, so the read end is closed here.
        if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + launch.argv.at(0));
    }
    state_->pipe_read = pipe_fds[0];
}

ToolProcess::~ToolProcess() {
    // running() collects a child that has already ended, so the kill goes only to one that still
    // holds its pid.
    if (state_->pid > 0 && running()) {
        kill(state_->pid, SIGKILL);
        // Waits without a limit, as SIGKILL cannot be caught, and leaves no zombie behind.
        waitpid(state_->pid, &state_->status, 0);
    }
    if (state_->pipe_read >= 0) close(state_->pipe_read);
}

bool ToolProcess::running() {
    if (state_->reaped) return false;
    // WNOHANG makes waitpid() return 0 at once while the child runs, and its pid when it has
    // ended.
    if (waitpid(state_->pid, &state_->status, WNOHANG) == state_->pid) state_->reaped = true;
    return !state_->reaped;
}

bool ToolProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Looks at the child before the clock, so a limit of 0 still notices a child that has ended.
    while (running()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<int> ToolProcess::exit_status() const {
    // Does not ask the system itself: a child that has ended but was not yet collected gives an
    // empty result too.
    if (!state_->reaped || !WIFEXITED(state_->status)) return std::nullopt;
    return WEXITSTATUS(state_->status);
}

void ToolProcess::send(Signal signal) {
    if (running()) kill(state_->pid, signal_number(signal));
}

std::size_t ToolProcess::unread_output() const {
    int n = 0;
    // FIONREAD counts the waiting bytes without taking them out of the pipe. Without a pipe the
    // call fails and the result is 0.
    return ioctl(state_->pipe_read, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

std::string ToolProcess::read_output_some(std::size_t max) {
    std::string text(max, '\0');
    // Blocks until there is at least one byte or no writer is left, and may return fewer than
    // `max` bytes. An error gives an empty text, like the end of the stream.
    const ssize_t n = read(state_->pipe_read, text.data(), max);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

std::size_t ToolProcess::pipe_capacity() const {
#ifdef F_GETPIPE_SZ
    const int size = fcntl(state_->pipe_read, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
#else
    return 0;
#endif
}

std::string ToolProcess::read_output() {
    std::string text;
    char buf[65536];
    // Ends on 0, the end of the stream, or on -1, an error; what was read before is kept.
    for (ssize_t n; (n = read(state_->pipe_read, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::filesystem::path ToolProcess::program(const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// An exit status keeps the low eight bits: -1 is reported as 255, and 256 as 0.
int ToolProcess::status_of_return(int value) { return value & 0xff; }

int ToolProcess::signal_number(Signal signal) {
    switch (signal) {
    case Signal::interrupt: return SIGINT;
    case Signal::terminate: return SIGTERM;
    case Signal::hang_up: return SIGHUP;
    }
    return 0;
}

const std::string& ToolProcess::line_end() {
    static const std::string text = "\n";
    return text;
}

std::string ToolProcess::missing(Signal) { return {}; }

std::string ToolProcess::missing_preload() { return {}; }

std::string ToolProcess::missing_closed_out() {
    if (access("/proc/self/fd", R_OK) != 0) return "no /proc/PID/fd names a process's descriptors";
    return {};
}

std::string ToolProcess::descriptor(int fd) const {
    const std::string link = "/proc/" + std::to_string(state_->pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    // readlink() writes no terminating zero, so the length comes from its result.
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string ToolProcess::missing_stalled_end() { return {}; }

LoopbackAddress::LoopbackAddress() {
    const auto dir = std::filesystem::temp_directory_path();
    for (int n = 2; n <= 254; ++n) {
        const std::string address =
            "127." + std::to_string(net_octet()) + ".0." + std::to_string(n);
        const auto lock = dir / ("tool-test-" + address + ".lock");
        // O_CLOEXEC keeps the lock out of started programs, which could otherwise hold the claim
        // after this object is gone.
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The lock belongs to this opening of the file, so a second object in the same process is
        // turned away as well. LOCK_NB moves on to the next address instead of waiting.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_ = fd;
            text_ = address;
            return;
        }
        close(fd);
    }
    throw std::runtime_error("no free loopback address for the test");
}

LoopbackAddress::~LoopbackAddress() {
    // Closing releases the lock. The file stays and the next claim opens it again.
    if (lock_ >= 0) close(static_cast<int>(lock_));
}

}  // namespace tool_test
