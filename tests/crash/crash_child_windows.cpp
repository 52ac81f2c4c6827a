// A Windows program that installs the crash handler and dies in the way its first argument
// names:
//   crash_child_windows KIND LOG_DIR CRASH_DIR
// It logs "before the crash" first.

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <windows.h>

#include "utils/base/crash_hooks.hpp"
#include "utils/crash_handler.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"

// Turns a kind name into one real fault. The pointer and the integers are volatile, so the
// compiler has to load them at run time and cannot fold away the null write or the division. main
// sets up logging, installs the handler, logs a line and only then runs the crash for the kind. An
// exit code means it did not die: 2 for missing arguments, 4 for a failed install, 5 when no kind
// matched or a crash function returned.
int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_ten = 10;

__attribute__((noinline)) void crash_access_violation() { *g_null = 1; }

// The volatile block and the addition after the call keep every frame in use, so the recursion
// cannot be turned into a loop and each level takes over 1 KiB of stack.
__attribute__((noinline)) int crash_recurse(int depth) {
    volatile char block[1024];
    block[depth % sizeof block] = static_cast<char>(depth);
    if (g_zero != 0) return 0;
    return crash_recurse(depth + 1) + block[(depth + 1) % sizeof block];
}

__attribute__((noinline)) void crash_illegal_instruction() { __builtin_trap(); }

__attribute__((noinline)) int crash_divide_by_zero() { return g_ten / g_zero; }

__attribute__((noinline)) void crash_throw() { throw std::runtime_error("out of widgets"); }

__attribute__((noinline)) void crash_in_worker() {
    std::thread worker([] { crash_access_violation(); });
    worker.join();
}

// Another exception than the crash: the process must still end with the first one.
void faulting_sink(void*, const char*, size_t) { __builtin_trap(); }

void stuck_sink(void*, const char*, size_t) {
    for (;;) Sleep(INFINITE);
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string kind = argv[1];
    utils::init_logging(argv[2], argv[3], "child.log", "child");
    if (!utils::install_crash_handler()) return 4;
    utils::log_info("before the crash\n");
    if (kind == "access_violation") crash_access_violation();
    if (kind == "stack_overflow") std::printf("%d\n", crash_recurse(0));
    if (kind == "illegal_instruction") crash_illegal_instruction();
    if (kind == "divide_by_zero") std::printf("%d\n", crash_divide_by_zero());
    if (kind == "uncaught_exception") crash_throw();
    if (kind == "worker_thread") crash_in_worker();
    if (kind == "fault_in_handler" || kind == "stuck_in_handler") {
        // The first letter tells the two kinds apart: 'f' for fault_in_handler, 's' for
        // stuck_in_handler. The sink has to be added before the access violation that follows.
        utils::detail::add_crash_report_sink(kind[0] == 'f' ? faulting_sink : stuck_sink, nullptr);
        crash_access_violation();
    }
    return 5;
}
