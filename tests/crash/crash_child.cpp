// A program that installs the crash handler and dies in the way its first argument names:
//   crash_child KIND LOG_DIR CRASH_DIR COUNT_FILE [backlog]
// It logs "before the crash" first. With "backlog" it keeps no log file. COUNT_FILE receives
// the number of allocations made by a dying thread: one that took a fatal signal (from the
// handler's first instruction on) or called std::terminate. Other threads may allocate while
// the report is written; that does the handler no harm and is not counted.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/thread/mutex.hpp>

#include "utils/base/crash_hooks.hpp"
#include "utils/crash_handler.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/logger.hpp"

#ifdef CRASH_CHILD_COUNTS_ALLOCATIONS
// Every allocation of the process passes here; those of a dying thread are counted into the
// count file, with nothing but pwrite.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-inconsistent-declaration-parameter-name)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
int g_count_fd = -1;
std::atomic<long> g_allocations{0};
// Set on the thread that enters the fatal signal handler or std::terminate.
thread_local volatile bool t_dying = false;

void count_allocation() {
    if (!t_dying || g_count_fd < 0) return;
    const long n = ++g_allocations;
    char text[24];
    int length = 0;
    char digits[24];
    long rest = n;
    do {
        digits[length++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    for (int i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
    pwrite(g_count_fd, text, static_cast<size_t>(length), 0);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    count_allocation();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    count_allocation();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free(void* p) { __libc_free(p); }
}
// NOLINTEND(bugprone-reserved-identifier,readability-inconsistent-declaration-parameter-name)

namespace {
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_installed_actions[NSIG];

// Marks the thread as dying, then runs the crash handler's own action as the kernel would.
void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    t_dying = true;
    g_installed_actions[signal].sa_sigaction(signal, info, context);
}

// Puts on_fatal_signal in front of the installed handlers, with their flags and masks.
void mark_dying_threads() {
    for (const int signal : fatal_signals) {
        struct sigaction& installed = g_installed_actions[signal];
        if (sigaction(signal, nullptr, &installed) != 0 || (installed.sa_flags & SA_SIGINFO) == 0) {
            std::exit(7);
        }
        struct sigaction wrapped = installed;
        wrapped.sa_sigaction = on_fatal_signal;
        if (sigaction(signal, &wrapped, nullptr) != 0) std::exit(7);
    }
}
}  // namespace
#endif

namespace {

int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_ten = 10;
volatile int g_deepest = 1 << 30;
std::string g_crash_dir;

__attribute__((noinline)) void crash_null_write() { *g_null = 1; }

__attribute__((noinline)) void crash_bus_error() {
    const std::string path = g_crash_dir + "/../truncated";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 8192) != 0) std::exit(3);
    auto* mapped =
        static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (mapped == MAP_FAILED || ftruncate(fd, 0) != 0) std::exit(3);
    mapped[4096] = 1;
}

__attribute__((noinline)) void crash_illegal_instruction() { __builtin_trap(); }

__attribute__((noinline)) int crash_divide_by_zero() { return g_ten / g_zero; }

__attribute__((noinline)) void crash_abort() { std::abort(); }

__attribute__((noinline)) int crash_recurse(int depth) {
    volatile char block[1024];
    if (depth > g_deepest) return 0;  // never: the stack ends long before
    block[depth % sizeof block] = static_cast<char>(depth);
    return crash_recurse(depth + 1) + block[(depth + 1) % sizeof block];
}

__attribute__((noinline)) void crash_throw() { throw std::runtime_error("out of widgets"); }

}  // namespace

namespace widgets {
struct Shortage : std::runtime_error {
    Shortage() : std::runtime_error("no more widgets") {}
};
}  // namespace widgets

namespace {

__attribute__((noinline)) void crash_throw_nested() { throw widgets::Shortage(); }

__attribute__((noinline)) void crash_throw_int() { throw 42; }

__attribute__((noinline)) void crash_throw_text() { throw "no widgets"; }

__attribute__((noinline)) void crash_double_free() {
    char* volatile block = static_cast<char*>(std::malloc(64));
    std::free(block);
    std::free(block);
    g_zero = 0;  // no tail call: this frame stays on the stack
}

__attribute__((noinline)) void crash_in_worker() {
    std::thread worker([] {
        pthread_setname_np(pthread_self(), "worker");
        utils::install_thread_signal_stack();
        crash_null_write();
    });
    worker.join();
}

__attribute__((noinline)) void crash_with_log_lock_held() {
    std::atomic<bool> held{false};
    std::thread holder([&] {
        utils::global_log_lock().lock();
        held = true;
        for (;;) pause();
    });
    while (!held) std::this_thread::yield();
    crash_null_write();
}

__attribute__((noinline)) void crash_with_stderr_lock_held() {
    std::atomic<bool> held{false};
    std::thread holder([&] {
        flockfile(stderr);
        held = true;
        for (;;) pause();
    });
    while (!held) std::this_thread::yield();
    crash_null_write();
}

__attribute__((noinline)) void crash_two_threads() {
    std::atomic<int> ready{0};
    auto crash = [&] {
        ++ready;
        while (ready < 2) {
        }
        crash_null_write();
    };
    std::thread first(crash);
    std::thread second(crash);
    first.join();
    second.join();
}

// Another thread logs without a pause while this one crashes.
__attribute__((noinline)) void crash_while_logging() {
    std::atomic<long> lines{0};
    std::thread busy([&] {
        for (long i = 0;; ++i) {
            utils::log_info_quiet("busy line %ld\n", i);
            ++lines;
        }
    });
    busy.detach();
    while (lines < 1000) std::this_thread::yield();
    crash_null_write();
}

// Lines queued for the asynchronous writer when the process dies: four threads log, the last
// of them crashes.
__attribute__((noinline)) void crash_with_queued_lines() {
    if (!utils::enable_async_logging()) std::_Exit(6);
    std::thread threads[3];
    for (int t = 0; t < 3; ++t) {
        threads[t] = std::thread([t] {
            for (int i = 0; i < 5000; ++i) utils::log_info_quiet("queued %d %d\n", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 5000; ++i) utils::log_info_quiet("queued 3 %d\n", i);
    crash_null_write();
}

void faulting_sink(void*, const char*, size_t) { *g_null = 2; }

__attribute__((noinline)) void crash_in_handler() {
    utils::detail::add_crash_report_sink(faulting_sink, nullptr);
    crash_null_write();
}

void stuck_sink(void*, const char*, size_t) {
    for (;;) pause();
}

__attribute__((noinline)) void crash_stuck_in_handler() {
    utils::detail::add_crash_report_sink(stuck_sink, nullptr);
    crash_null_write();
}

// The log moves to a new directory; the crash log is made of the moved file.
__attribute__((noinline)) void crash_after_reconfigure() {
    const std::string moved = g_crash_dir + "/../moved";
    mkdir(moved.c_str(), 0700);
    utils::global_logger()->reconfigure(moved, 1u << 30, 0);
    utils::log_info("after the move\n");
    crash_null_write();
}

// Another logger opens its file after the global one: the crash log is still the global one's.
__attribute__((noinline)) void crash_with_second_logger() {
    const std::string other_dir = g_crash_dir + "/../other";
    mkdir(other_dir.c_str(), 0700);
    utils::Logger other(other_dir, g_crash_dir, "other.log", uint64_t{1} << 20, 0, "");
    other.write("a line of the other logger\n");
    crash_null_write();
}

// A library loaded after install is in the module list once a refresh point has passed.
__attribute__((noinline)) void crash_after_load() {
    if (dlopen("libz.so.1", RTLD_NOW) == nullptr) std::exit(6);
    utils::install_thread_signal_stack();
    crash_null_write();
}

// The checks of the allocation count itself: an allocation in the report (a sink's), and one
// by another thread while the report is written.
void allocating_sink(void*, const char*, size_t) {
    void* volatile block = std::malloc(32);
    std::free(block);
}

__attribute__((noinline)) void crash_allocating_sink() {
    utils::detail::add_crash_report_sink(allocating_sink, nullptr);
    crash_null_write();
}

std::atomic<int> g_bystander{0};  // 1: allocate now, 2: done

void waiting_sink(void*, const char*, size_t) {
    g_bystander = 1;
    while (g_bystander != 2) {
    }
}

__attribute__((noinline)) void crash_while_bystander_allocates() {
    std::thread bystander([] {
        while (g_bystander != 1) {
        }
        void* volatile block = std::malloc(32);
        std::free(block);
        g_bystander = 2;
        for (;;) pause();
    });
    bystander.detach();
    utils::detail::add_crash_report_sink(waiting_sink, nullptr);
    crash_null_write();
}

__attribute__((noinline)) void crash_sent_signal() {
    raise(SIGSEGV);
    g_zero = 0;
}

}  // namespace

// An exception that escapes is one of the ways to die.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    if (argc < 5) return 2;
    const std::string kind = argv[1];
    g_crash_dir = argv[3];
#ifdef CRASH_CHILD_COUNTS_ALLOCATIONS
    g_count_fd = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    // No core files from the tests.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const bool backlog = argc > 5 && std::strcmp(argv[5], "backlog") == 0;
    if (kind != "before_init") {
        utils::init_logging(argv[2], argv[3], backlog ? "" : "child.log", "child");
    }
    if (kind == "without_handler") {
        utils::log_info("before the crash\n");
        crash_null_write();
    }
    if (!utils::install_crash_handler() || !utils::install_crash_handler()) return 4;
#ifdef CRASH_CHILD_COUNTS_ALLOCATIONS
    mark_dying_threads();
    static std::terminate_handler installed = std::get_terminate();
    std::set_terminate([] {
        t_dying = true;
        installed();
    });
#endif
    if (kind == "before_init") utils::init_logging(argv[2], argv[3], "child.log", "child");
    utils::log_info("before the crash\n");

    if (kind == "null_write" || kind == "before_init") crash_null_write();
    if (kind == "bus_error") crash_bus_error();
    if (kind == "illegal_instruction") crash_illegal_instruction();
    if (kind == "divide_by_zero") std::printf("%d\n", crash_divide_by_zero());
    if (kind == "abort") crash_abort();
    if (kind == "stack_overflow") std::printf("%d\n", crash_recurse(0));
    if (kind == "uncaught_exception") crash_throw();
    if (kind == "uncaught_nested_exception") crash_throw_nested();
    if (kind == "uncaught_int") crash_throw_int();
    if (kind == "uncaught_text") crash_throw_text();
    if (kind == "double_free") crash_double_free();
    if (kind == "worker_thread") crash_in_worker();
    if (kind == "log_lock_held") crash_with_log_lock_held();
    if (kind == "two_threads") crash_two_threads();
    if (kind == "stderr_lock_held") crash_with_stderr_lock_held();
    if (kind == "busy_logger") crash_while_logging();
    if (kind == "fault_in_handler") crash_in_handler();
    if (kind == "stuck_in_handler") crash_stuck_in_handler();
    if (kind == "sent_signal") crash_sent_signal();
    if (kind == "allocating_sink") crash_allocating_sink();
    if (kind == "bystander_allocates") crash_while_bystander_allocates();
    if (kind == "after_reconfigure") crash_after_reconfigure();
    if (kind == "after_load") crash_after_load();
    if (kind == "second_logger") crash_with_second_logger();
    if (kind == "queued_lines") crash_with_queued_lines();
    return 5;
}
