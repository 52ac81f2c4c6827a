// The Linux minidump writer: a child faults in a named function, its own handler writes the
// dump, and the test reads the dump's streams and has lldb name the faulting function.

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "support/child_run.hpp"
#include "utils/platform/minidump.hpp"
#include "utils/platform/minidump_internal.hpp"

namespace md = utils::platform::minidump;

namespace {

// A signal handler takes no argument of the test's own, so the descriptor is passed in a global.
// The child opens it before it installs the handler.
int dump_fd = -1;
// These are volatile so that the compiler cannot work with their known values and fold or drop the
// faults below.
volatile int zero_divisor = 0;
volatile bool never = false;
// Lies in the first page, which is not mapped. The null_write case expects this number again as
// the exception's address.
volatile uintptr_t bad_address = 16;

// Runs on the faulting thread, so SYS_gettid gives the id of the thread that crashed. Because it
// returns and does not exit, the child dies of the signal itself, which crash_child checks.
void write_dump_and_return(int, siginfo_t* info, void* context) {
    utils::platform::write_minidump(dump_fd, syscall(SYS_gettid), info, context);
    close(dump_fd);
    // SA_RESETHAND: the fault repeats with the default action.
}

}  // namespace

// The faulting functions lldb must name; outside the anonymous namespace to keep their names
// plain.
__attribute__((noinline)) void crash_here_for_the_dump() {
    *reinterpret_cast<volatile int*>(bad_address) = 1;
}

// On x86 the trap is an invalid instruction, which raises SIGILL.
__attribute__((noinline)) void trap_here_for_the_dump() { __builtin_trap(); }

// No sanitizer check: the division must fault.
__attribute__((noinline, no_sanitize("undefined"))) int divide_here_for_the_dump(int value) {
    return value / zero_divisor;
}

// Each call uses at least the 512 bytes of pad, so a stack of 8 MiB is full in fewer than 16384
// calls. Adding pad[0] after the call prevents a tail call, which would reuse the frame and run
// without end. The volatile flag gives the recursion an exit the compiler cannot rule out.
__attribute__((noinline)) int recurse_here_for_the_dump(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (never) return 0;
    return recurse_here_for_the_dump(depth + 1) + pad[0];
}

// Blocks while the pipe is open and empty. An interrupted read returns -1 and is tried again; only
// end of file, after the write end is closed, ends the loop.
__attribute__((noinline)) void wait_here_for_the_dump(int fd) {
    char byte = 0;
    while (read(fd, &byte, 1) != 0) {
    }
}

namespace {

struct Crash {
    const char* name;
    int signal;
    const char* function;
    // A plain function pointer, so the lambdas in the table cannot capture.
    void (*run)();
    bool address_is_ip;  // si_addr is the faulting instruction (else the data address 16)
};

// Printing the results keeps the calls from being dropped as unused. The first entry, null_write,
// is also used by index in the test with a waiting thread.
const Crash crashes[] = {
    {"null_write", SIGSEGV, "crash_here_for_the_dump", [] { crash_here_for_the_dump(); }, false},
    {"illegal_instruction", SIGILL, "trap_here_for_the_dump", [] { trap_here_for_the_dump(); },
     true},
    {"division_by_zero", SIGFPE, "divide_here_for_the_dump",
     [] { std::printf("%d", divide_here_for_the_dump(7)); }, true},
    {"stack_overflow", SIGSEGV, "recurse_here_for_the_dump",
     [] { std::printf("%d", recurse_here_for_the_dump(0)); }, false},
};

// Collects standard output only; a command that needs the error output as well redirects it
// itself. A pipe that cannot be opened gives an empty text, and the exit status is dropped.
std::string run_output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
}

std::string executable() {
    char path[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The build id that the ELF notes of `path` carry, in hex, as elfutils prints it.
std::string build_id_of(const std::string& path) {
    const std::string notes =
        run_output("eu-readelf -n '" + path + "' 2>/dev/null || readelf -n '" + path + "'");
    // The id is the rest of the line after the 10 characters of "Build ID: ". It is empty if
    // neither tool prints one.
    const auto at = notes.find("Build ID: ");
    if (at == std::string::npos) return {};
    const auto begin = at + 10;
    return notes.substr(begin, notes.find('\n', begin) - begin);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The bytes must be unsigned: a negative char would give a negative index. 0xa3 becomes "a3".
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Bounds-checked reads of a dump.
class Dump {
public:
    explicit Dump(std::string bytes) : bytes_(std::move(bytes)) {}

    size_t size() const { return bytes_.size(); }

    // A read past the end records a failure and gives zero, so the test goes on, and a loop over a
    // count read that way does not start. Copying the bytes allows offsets that are not aligned
    // for T.
    template <typename T>
    T at(uint64_t offset) const {
        T value{};
        if (offset + sizeof(T) <= bytes_.size())
            std::memcpy(&value, &bytes_[offset], sizeof(T));
        else
            ADD_FAILURE() << "read past the end at " << offset;
        return value;
    }

    std::string bytes(uint64_t offset, uint64_t size) const {
        if (offset + size > bytes_.size()) {
            ADD_FAILURE() << "block past the end at " << offset;
            return {};
        }
        return bytes_.substr(offset, size);
    }

    // A MINIDUMP_STRING, narrowed (the names here are ASCII).
    std::string string_at(uint32_t rva) const {
        // The length counts bytes, not characters: "Linux" has 10, in five 16-bit units after the
        // 4-byte length.
        const auto length = at<uint32_t>(rva);
        std::string text;
        for (uint32_t i = 0; i < length / 2; ++i) {
            text += static_cast<char>(at<uint16_t>(rva + 4 + 2ULL * i));
        }
        return text;
    }

    // Stream type -> {size, rva}.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams() const {
        // The directory has 12-byte entries. If a type occurred twice, the later entry would
        // replace the earlier one, so count() on the result shows presence only.
        std::map<uint32_t, std::pair<uint32_t, uint32_t>> found;
        const auto count = at<uint32_t>(8);
        const auto directory = at<uint32_t>(12);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t entry = directory + 12ULL * i;
            found[at<uint32_t>(entry)] = {at<uint32_t>(entry + 4), at<uint32_t>(entry + 8)};
        }
        return found;
    }

private:
    std::string bytes_;
};

struct Registers {
    uint32_t flags = 0;
    uint64_t ip = 0;
    uint64_t sp = 0;
};

// The offsets are those of the flags, instruction pointer and stack pointer in the 64-bit and
// 32-bit x86 context records. The pointer size of this program picks the layout, since the dump
// comes from the same program. 32-bit values are widened, so the tests can compare them in one
// way.
Registers registers_at(const Dump& dump, uint32_t rva) {
    Registers r;
    if (sizeof(void*) == 8) {
        r.flags = dump.at<uint32_t>(rva + 48);
        r.sp = dump.at<uint64_t>(rva + 152);
        r.ip = dump.at<uint64_t>(rva + 248);
    } else {
        r.flags = dump.at<uint32_t>(rva);
        r.ip = dump.at<uint32_t>(rva + 0xb8);
        r.sp = dump.at<uint32_t>(rva + 0xc4);
    }
    return r;
}

// True once thread `tid` waits in the kernel (its syscall file no longer says "running").
bool waits_in_kernel(long tid) {
    const std::string text =
        utils::testing::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // An empty text means the file could not be read, for example because the thread has ended,
    // and counts as not waiting.
    return !text.empty() && text.compare(0, 7, "running") != 0;
}

class MinidumpChild : public ::testing::Test {
protected:
    // Runs the crash in a child and returns the dump; `tid` gets the child's thread id. With
    // `waiter`, a second thread first blocks in wait_here_for_the_dump; `waiter` gets its id.
    std::string crash_child(const Crash& crash, long& tid, long* waiter = nullptr) {
        const std::string path = dir_ / "crash.dmp";
        // Everything in this lambda runs in the child. The test gets back the result, with its
        // report text, and the dump file.
        const auto result = test_support::run_child([&] {
            utils::platform::prepare_minidump();
            // Opened ahead of the fault, so the handler has a descriptor ready and needs no path.
            dump_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // After a stack overflow the normal stack has no room for the handler's frame, and
            // without SA_ONSTACK and this second stack the child would die with no dump. It is
            // static, so it lies outside the stack that overflows.
            static char alternate[256 * 1024];
            stack_t stack{};
            stack.ss_sp = alternate;
            stack.ss_size = sizeof alternate;
            sigaltstack(&stack, nullptr);
            struct sigaction action {};
            action.sa_sigaction = write_dump_and_return;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
            sigaction(crash.signal, &action, nullptr);
            // The report is one or two numbers separated by a blank: "4711", or "4711 4712" with a
            // waiter.
            std::string report = std::to_string(syscall(SYS_gettid));
            if (waiter != nullptr) {
                // Static storage lets the lambda below use both without a capture, and keeps them
                // valid for the detached thread.
                static int ends[2];
                static std::atomic<long> worker{0};
                if (pipe(ends) != 0) return;
                std::thread([] {
                    worker = syscall(SYS_gettid);
                    wait_here_for_the_dump(ends[0]);
                }).detach();
                // Bounded: five seconds for the thread to block.
                for (int i = 0; i < 500 && (worker == 0 || !waits_in_kernel(worker)); ++i) {
                    // The id must be known before the thread's syscall file can be named, hence
                    // the test for 0 first. The 500 rounds of 10 ms are the five seconds.
                    usleep(10000);
                }
                // If the thread has not started by then, this adds 0, and the test's check for a
                // positive id fails.
                report += " " + std::to_string(worker.load());
            }
            // Must come before the crash, because run() does not return.
            test_support::write_report(report);
            crash.run();
        });
        // Does not stop the helper, so a dump is still read and returned after a wrong ending.
        EXPECT_EQ(result.exit_code, -1) << "the child did not die of the signal: " << result.err;
        tid = -1;
        // stol stops at the blank and so takes the first number; the waiter's is parsed from
        // behind the blank.
        if (!result.report.empty()) tid = std::stol(result.report);
        const auto space = result.report.find(' ');
        if (waiter != nullptr && space != std::string::npos) {
            *waiter = std::stol(result.report.substr(space + 1));
        }
        // A missing dump reads as an empty string, which the size and bounds checks report.
        return utils::testing::read_file(path);
    }

    utils::testing::TempDir dir_{"minidump-test"};
};

// Adds the parameter to the shared fixture, so crash_child serves these tests and the plain one
// with a waiting thread.
class MinidumpLinuxTest : public MinidumpChild, public ::testing::WithParamInterface<Crash> {};

TEST_P(MinidumpLinuxTest, DumpHoldsTheCrashingThreadModulesAndMap) {
    const Crash& crash = GetParam();
    long tid = -1;
    const Dump dump(crash_child(crash, tid));
    // The header has 32 bytes; the checks below read from it.
    ASSERT_GT(dump.size(), 32U);
    EXPECT_EQ(dump.at<uint32_t>(0), md::signature);
    EXPECT_EQ(dump.at<uint32_t>(4) & 0xffff, md::version);
    const auto streams = dump.streams();
    // The assertion on each type comes first because at() would throw for a missing one. The sum
    // is taken in 64 bits so that it cannot wrap.
    for (uint32_t type : {md::stream_thread_list, md::stream_module_list, md::stream_memory_list,
                          md::stream_exception, md::stream_system_info, md::stream_linux_maps}) {
        ASSERT_EQ(streams.count(type), 1U) << "stream " << type;
        EXPECT_LE(uint64_t{streams.at(type).first} + streams.at(type).second, dump.size());
    }

    // System information.
    const auto [system_size, system] = streams.at(md::stream_system_info);
    // The fields checked here are the processor architecture at 0, the number of processors at 6,
    // the platform at 20 and the offset of the version text at 24.
    EXPECT_EQ(system_size, 56U);
    EXPECT_EQ(dump.at<uint16_t>(system),
              sizeof(void*) == 8 ? md::architecture_amd64 : md::architecture_x86);
    EXPECT_GE(dump.at<uint8_t>(system + 6), 1U);
    EXPECT_EQ(dump.at<uint32_t>(system + 20), md::platform_linux);
    EXPECT_EQ(dump.string_at(dump.at<uint32_t>(system + 24)).rfind("Linux ", 0), 0U);

    // The thread: its id, registers and bounded stack.
    const auto [threads_size, threads] = streams.at(md::stream_thread_list);
    // A 4-byte count and one entry of 48 bytes: without a waiter, crash_child starts no second
    // thread.
    EXPECT_EQ(threads_size, 4U + 48U);
    ASSERT_EQ(dump.at<uint32_t>(threads), 1U);
    const uint32_t thread = threads + 4;
    EXPECT_EQ(dump.at<uint32_t>(thread), static_cast<uint32_t>(tid));
    // In a thread entry the stack's address is at 24, its size at 32 and its file offset at 36,
    // followed by the size and offset of the register context.
    const auto stack_start = dump.at<uint64_t>(thread + 24);
    const auto stack_size = dump.at<uint32_t>(thread + 32);
    const auto stack_rva = dump.at<uint32_t>(thread + 36);
    const auto context_size = dump.at<uint32_t>(thread + 40);
    const auto context_rva = dump.at<uint32_t>(thread + 44);
    EXPECT_EQ(context_size, sizeof(void*) == 8 ? md::context_amd64_size : md::context_x86_size);
    const Registers regs = registers_at(dump, context_rva);
    const uint32_t wanted = (sizeof(void*) == 8 ? md::context_amd64 : md::context_x86) |
                            md::context_control | md::context_integer;
    // All wanted bits must be set; further bits are allowed.
    EXPECT_EQ(regs.flags & wanted, wanted);
    EXPECT_GT(stack_size, 0U);
    EXPECT_LE(stack_size, md::max_stack_bytes);
    EXPECT_LE(uint64_t{stack_rva} + stack_size, dump.size());
    // Allows the stack pointer to lie up to a page below the saved range, as it can after an
    // overflow, when it has left the mapped stack.
    EXPECT_LE(stack_start, regs.sp + 4096) << "the stack starts far above the stack pointer";
    EXPECT_LT(regs.sp, stack_start + stack_size);

    // The exception.
    const auto [exception_size, exception] = streams.at(md::stream_exception);
    EXPECT_EQ(exception_size, 168U);
    EXPECT_EQ(dump.at<uint32_t>(exception), static_cast<uint32_t>(tid));
    // On Linux the signal number takes the place of the exception code.
    EXPECT_EQ(dump.at<uint32_t>(exception + 8), static_cast<uint32_t>(crash.signal));
    const auto address = dump.at<uint64_t>(exception + 24);
    // For SIGILL and SIGFPE the kernel reports the faulting instruction's address. For
    // stack_overflow the address depends on where the stack ends, so it is not compared.
    if (crash.address_is_ip) {
        EXPECT_EQ(address, regs.ip);
    } else if (std::string(crash.name) == "null_write") {
        EXPECT_EQ(address, 16U);
    }
    // The exception points at the thread's own register context, so the two cannot disagree.
    EXPECT_EQ(dump.at<uint32_t>(exception + 164), context_rva);

    // The modules: the executable, at its load address, with its build id.
    const std::string exe = executable();
    const auto [modules_size, modules] = streams.at(md::stream_module_list);
    const auto module_count = dump.at<uint32_t>(modules);
    EXPECT_EQ(modules_size, 4U + 108U * module_count);
    bool found_exe = false;
    bool found_libc = false;
    for (uint32_t i = 0; i < module_count; ++i) {
        const uint32_t module = modules + 4 + 108 * i;
        const std::string name = dump.string_at(dump.at<uint32_t>(module + 20));
        // Comes before the continue, which skips all modules but the executable.
        found_libc = found_libc || name.find("libc.so") != std::string::npos;
        if (name != exe) continue;
        found_exe = true;
        const auto base = dump.at<uint64_t>(module);
        const auto size = dump.at<uint32_t>(module + 8);
        // The faulting functions are part of the executable, so the instruction pointer must fall
        // within its range.
        EXPECT_LE(base, regs.ip);
        EXPECT_LT(regs.ip, base + size);
        // The record has a 4-byte signature and then the raw build id, hence the size above 4 and
        // the skip of 4 bytes below.
        const auto cv_size = dump.at<uint32_t>(module + 76);
        const auto cv_rva = dump.at<uint32_t>(module + 80);
        ASSERT_GT(cv_size, 4U);
        EXPECT_EQ(dump.at<uint32_t>(cv_rva), md::cv_signature_elf);
        // The expected id comes from the file through the ELF tools, independently of the dump
        // writer. The program must be linked with a build id.
        const std::string elf_id = build_id_of(exe);
        ASSERT_FALSE(elf_id.empty()) << "no build id in " << exe;
        EXPECT_EQ(hex(dump.bytes(cv_rva + 4, cv_size - 4)), elf_id);
    }
    EXPECT_TRUE(found_exe) << exe;
    EXPECT_TRUE(found_libc);

    // The stack is the one memory range, shared with the thread.
    const auto [memory_size, memory] = streams.at(md::stream_memory_list);
    // A 4-byte count and one 16-byte range: address, size and file offset. The offset equals the
    // thread's, so the stack's bytes are stored once.
    EXPECT_EQ(memory_size, 4U + 16U);
    ASSERT_EQ(dump.at<uint32_t>(memory), 1U);
    EXPECT_EQ(dump.at<uint64_t>(memory + 4), stack_start);
    EXPECT_EQ(dump.at<uint32_t>(memory + 12), stack_size);
    EXPECT_EQ(dump.at<uint32_t>(memory + 16), stack_rva);

    // The memory map as /proc/self/maps has it.
    const auto [maps_size, maps] = streams.at(md::stream_linux_maps);
    const std::string text = dump.bytes(maps, maps_size);
    EXPECT_NE(text.find(exe), std::string::npos);
    EXPECT_NE(text.find("[stack]"), std::string::npos);
}

TEST_P(MinidumpLinuxTest, LldbNamesTheFaultingFunctionInTheFirstFrame) {
    if (system("lldb-14 --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "lldb-14 cannot be started";
    }
    const Crash& crash = GetParam();
    long tid = -1;
    // Called for the dump file it leaves in dir_, which lldb opens by path.
    crash_child(crash, tid);
    // The time limit keeps a stuck debugger from blocking the test run. Errors are merged into the
    // output so that a failure message shows them.
    const std::string out = run_output("timeout 120 lldb-14 -b -c '" + (dir_ / "crash.dmp") +
                                       "' '" + executable() + "' -o bt 2>&1");
    const auto frame = out.find("frame #0");
    ASSERT_NE(frame, std::string::npos) << out;
    // Cuts out the line of frame 0, since the function's name in a later frame would not do.
    const std::string line = out.substr(frame, out.find('\n', frame) - frame);
    EXPECT_NE(line.find(crash.function), std::string::npos) << out;
}

TEST_F(MinidumpChild, ThreadThatWaitsInTheKernelComesWithItsStackAndUnwinds) {
    long tid = -1;
    long waiter = -1;
    const Dump dump(crash_child(crashes[0], tid, &waiter));
    // Fails if the second thread did not start in time.
    ASSERT_GT(waiter, 0);
    const auto streams = dump.streams();
    ASSERT_EQ(streams.count(md::stream_thread_list), 1U);
    const uint32_t threads = streams.at(md::stream_thread_list).second;
    ASSERT_EQ(dump.at<uint32_t>(threads), 2U);
    EXPECT_EQ(dump.at<uint32_t>(threads + 4), static_cast<uint32_t>(tid)) << "the crash first";
    // The second entry follows the 4-byte count and the first 48-byte entry, at offset 52.
    const uint32_t other = threads + 4 + 48;
    EXPECT_EQ(dump.at<uint32_t>(other), static_cast<uint32_t>(waiter));
    const auto stack_start = dump.at<uint64_t>(other + 24);
    const auto stack_size = dump.at<uint32_t>(other + 32);
    const Registers regs = registers_at(dump, dump.at<uint32_t>(other + 44));
    EXPECT_GT(stack_size, 0U);
    EXPECT_LE(stack_size, md::max_other_stack_bytes);
    // No page of tolerance as for the crashing thread: a thread blocked in a system call has its
    // stack pointer within its stack.
    EXPECT_LE(stack_start, regs.sp);
    EXPECT_LT(regs.sp, stack_start + stack_size);
    EXPECT_NE(regs.ip, 0U);
    const uint32_t memory = streams.at(md::stream_memory_list).second;
    ASSERT_EQ(dump.at<uint32_t>(memory), 2U);
    // The second 16-byte range, at offset 20, is the waiting thread's stack.
    EXPECT_EQ(dump.at<uint64_t>(memory + 4 + 16), stack_start);

    if (system("lldb-14 --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "lldb-14 cannot be started";
    }
    const std::string out = run_output("timeout 120 lldb-14 -b -c '" + (dir_ / "crash.dmp") +
                                       "' '" + executable() + "' -o 'bt all' 2>&1");
    // The searches below start here, so frames of the first thread do not count.
    const auto second = out.find("thread #2");
    ASSERT_NE(second, std::string::npos) << out;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's read() keeps a frame pointer, which a waiting thread's dump lacks: the
    // unwind ends in it, after the system call's own frame.
    EXPECT_NE(out.find("read", second), std::string::npos) << out;
#else
    // To get here the debugger has to unwind from the system call through the library's read to
    // its caller, using the saved stack.
    EXPECT_NE(out.find("wait_here_for_the_dump", second), std::string::npos) << out;
#endif
}

// Names each test after its crash, as in null_write.
INSTANTIATE_TEST_SUITE_P(Crashes, MinidumpLinuxTest, ::testing::ValuesIn(crashes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#else

// Stands in for the tests on Windows, where the code above is not compiled.
TEST(MinidumpLinuxTest, NeedsLinux) { UTILS_SKIP_ON_WINDOWS("the Linux minidump writer"); }

#endif
