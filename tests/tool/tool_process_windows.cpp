// ToolProcess on Windows: CreateProcess, a Ctrl+C in the child's own console (send_ctrl_c.cpp),
// the exit code from GetExitCodeProcess.

#include "tool_process.hpp"

#include <windows.h>

#include <csignal>
#include <stdexcept>

namespace tool_test {

namespace {

// Starts a child with CreateProcess in a hidden console of its own, and uses the process handle to
// wait for it, end it and get its exit code. Handles are owned by UniqueHandle, so an early throw
// closes them; the constructor's copies of the child's standard handles close when it returns,
// which lets a read of the pipe see its end. Ctrl+C goes through the helper program send_ctrl_c,
// started for each signal with the child's process id. Loopback addresses are claimed by files
// opened without sharing.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Room in the standard output pipe: as much as a Linux pipe holds.
constexpr DWORD kPipeSize = 65536;

// One argument as the C run-time's command-line parser reads it back.
std::string quoted(const std::string& arg) {
    // An empty argument needs the quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    // Backslashes are held back until the next character is known, because the parser treats them
    // specially only before a quote. There n of them become 2n+1, the last one escaping the quote:
    // a\"b is written "a\\\"b". Before other characters they stay as they are.
    std::size_t backslashes = 0;
    for (const char c : arg) {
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

UniqueHandle inheritable_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    // TRUE makes the handle inheritable; the child could not use it as a standard handle
    // otherwise. The sharing flags let a test open the file while the child still writes to it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle file(CreateFileA(path.string().c_str(), access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return file;
}

}  // namespace

struct ToolProcess::State {
    // While this handle is open the exit code stays available and the system does not reuse the
    // process id, so `id` keeps naming this child.
    UniqueHandle process;
    DWORD id = 0;
    // Null when standard output goes to a file.
    UniqueHandle pipe_read;
};

ToolProcess::ToolProcess(const Launch& launch) : state_(std::make_unique<State>()) {
    if (!launch.preload.empty()) throw std::logic_error(missing_preload());
    std::string command;
    for (const std::string& arg : launch.argv) {
        // Windows passes one string, not an array: {"C:\a b\x.exe", "2"} becomes "C:\a b\x.exe" 2,
        // which the child's run-time splits again.
        command += (command.empty() ? "" : " ") + quoted(arg);
    }
    UniqueHandle in = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    UniqueHandle out;
    if (launch.out.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        const DWORD size = launch.pipe_size > 0 ? static_cast<DWORD>(launch.pipe_size) : kPipeSize;
        if (!CreatePipe(&read_end, &write_end, &inherit, size)) {
            throw std::runtime_error("CreatePipe failed");
        }
        state_->pipe_read.reset(read_end);
        out.reset(write_end);
        // CreatePipe() made both ends inheritable. The child must not get the read end: as a
        // reader itself, it would not notice that the test had closed its own.
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    } else {
        out = inheritable_file(launch.out, GENERIC_WRITE, CREATE_ALWAYS);
    }
    UniqueHandle err = inheritable_file(launch.err, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // The first flag makes the three handles below count, the second wShowWindow, which keeps the
    // new console's window off the screen.
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = in.get();
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION info{};
    // A console of its own, so that a Ctrl+C reaches this child alone (send()).
    if (!CreateProcessA(launch.argv.at(0).c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info)) {
        throw std::runtime_error("cannot start " + launch.argv.at(0));
    }
    state_->process.reset(info.hProcess);
    state_->id = info.dwProcessId;
    // Closes our handle only; the thread runs on.
    CloseHandle(info.hThread);
}

ToolProcess::~ToolProcess() {
    if (running()) {
        // TerminateProcess() returns before the process is gone, hence the bounded wait after it.
        TerminateProcess(state_->process.get(), 99);
        WaitForSingleObject(state_->process.get(), 5000);
    }
}

bool ToolProcess::running() {
    // A timeout of 0 only looks. The handle stays signalled after the end, so this can be asked
    // again and again.
    return WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT;
}

bool ToolProcess::wait_exit(std::chrono::milliseconds limit) {
    return WaitForSingleObject(state_->process.get(), static_cast<DWORD>(limit.count())) ==
           WAIT_OBJECT_0;
}

std::optional<int> ToolProcess::exit_status() const {
    DWORD code = 0;
    // The end is checked first because GetExitCodeProcess() also succeeds for a running process,
    // with the code STILL_ACTIVE (259).
    if (WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(state_->process.get(), &code)) {
        return std::nullopt;
    }
    // The cast brings negative values back: a main that returns -1 gives the code 0xFFFFFFFF,
    // which becomes -1 again, as status_of_return() expects.
    return static_cast<int>(code);
}

void ToolProcess::send(Signal signal) {
    // Refused before the child is looked at, so an unsupported signal throws even when the child
    // has ended.
    const std::string why = missing(signal);
    if (!why.empty()) throw std::logic_error(why);
    if (!running()) return;
    const std::string helper = program("send_ctrl_c").string();
    std::string command = quoted(helper) + " " + std::to_string(state_->id);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // DETACHED_PROCESS starts the helper without our console. FALSE hands it none of our
    // inheritable handles.
    if (!CreateProcessA(helper.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &info)) {
        throw std::runtime_error("cannot start " + helper);
    }
    const UniqueHandle process(info.hProcess);
    CloseHandle(info.hThread);
    DWORD code = 1;
    // A helper that hangs is ended with code 99, which the check below reports as a failure like
    // the helper's own codes 2, 3 and 4.
    if (WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        WaitForSingleObject(process.get(), 5000);
    }
    if (!GetExitCodeProcess(process.get(), &code) || code != 0) {
        throw std::runtime_error("send_ctrl_c failed for process " + std::to_string(state_->id));
    }
}

std::size_t ToolProcess::unread_output() const {
    DWORD available = 0;
    // Counts the waiting bytes and leaves them in the pipe. The call fails once the writer is gone
    // and the pipe is empty, which also means 0.
    if (!PeekNamedPipe(state_->pipe_read.get(), nullptr, 0, nullptr, &available, nullptr)) {
        return 0;
    }
    return available;
}

std::string ToolProcess::read_output_some(std::size_t max) {
    std::string text(max, '\0');
    DWORD n = 0;
    // When the last writer has closed its end, ReadFile() fails instead of reading 0 bytes; both
    // give an empty text.
    if (!ReadFile(state_->pipe_read.get(), text.data(), static_cast<DWORD>(max), &n, nullptr))
        n = 0;
    text.resize(n);
    return text;
}

// A named pipe's buffer is only a hint to the system: unknown.
std::size_t ToolProcess::pipe_capacity() const { return 0; }

std::string ToolProcess::read_output() {
    std::string text;
    char buf[65536];
    DWORD n = 0;
    // The failing read at the end of the stream is the normal way out of this loop.
    while (ReadFile(state_->pipe_read.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
        text.append(buf, n);
    }
    return text;
}

std::filesystem::path ToolProcess::program(const std::string& name) {
    char own[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, own, sizeof own);
    // A length equal to the buffer's size means that the path was cut off.
    if (length == 0 || length == sizeof own) throw std::runtime_error("GetModuleFileNameA failed");
    return std::filesystem::path(std::string(own, length)).parent_path() / (name + ".exe");
}

// Windows keeps all 32 bits of the value: 256 stays 256, where POSIX reports 0.
int ToolProcess::status_of_return(int value) { return value; }

int ToolProcess::signal_number(Signal signal) {
    switch (signal) {
    case Signal::interrupt: return SIGINT;
    case Signal::terminate: return SIGTERM;
    case Signal::hang_up: return 0;  // none on Windows
    }
    return 0;
}

// In text mode the C run-time writes each "\n" as these two bytes.
const std::string& ToolProcess::line_end() {
    static const std::string text = "\r\n";
    return text;
}

std::string ToolProcess::missing(Signal signal) {
    switch (signal) {
    case Signal::interrupt: return {};
    case Signal::terminate:
        return "the Windows C run-time raises SIGTERM only from inside the process: no other "
               "process can send it";
    case Signal::hang_up: return "Windows has no hang-up signal";
    }
    return {};
}

std::string ToolProcess::missing_preload() {
    return "Windows has no LD_PRELOAD: a program loads only the libraries it names";
}

std::string ToolProcess::missing_closed_out() {
    return "a Windows program's sockets are no C run-time descriptors, so a closed standard "
           "output is never taken by one";
}

std::string ToolProcess::descriptor(int) const { return {}; }

std::string ToolProcess::missing_stalled_end() {
    return "the Windows build does not yet end the tool on Ctrl+C while a write to its output "
           "is stalled";
}

LoopbackAddress::LoopbackAddress() {
    const auto dir = std::filesystem::temp_directory_path();
    for (int n = 2; n <= 254; ++n) {
        const std::string address =
            "127." + std::to_string(net_octet()) + ".1." + std::to_string(n);
        const auto lock = dir / ("tool-test-" + address + ".lock");
        // Opened without sharing: a second open fails while this handle lives.
        HANDLE handle = CreateFileA(lock.string().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        // Held by another object, in this process or another, or not to be opened for some other
        // reason: either way the next address is tried.
        if (handle == INVALID_HANDLE_VALUE) continue;
        // The open handle is the claim. FILE_FLAG_DELETE_ON_CLOSE removes the file when it closes,
        // also when the test program dies, so no stale claim remains.
        lock_ = reinterpret_cast<std::intptr_t>(handle);
        text_ = address;
        return;
    }
    throw std::runtime_error("no free loopback address for the test");
}

LoopbackAddress::~LoopbackAddress() {
    // -1 is the value of INVALID_HANDLE_VALUE, so it cannot be a handle that was opened.
    if (lock_ != -1) CloseHandle(reinterpret_cast<HANDLE>(lock_));
}

}  // namespace tool_test
