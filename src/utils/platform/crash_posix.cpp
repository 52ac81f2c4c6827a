// The crash handler's system side on POSIX: fatal signals on alternate stacks, the terminate
// handler, frames from the signal's context, and the module list with symbol tables read
// beforehand, so that the handler only reads memory prepared for it.

#include "utils/platform/crash_platform.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "utils/platform/crash_shared_internal.hpp"

namespace utils::platform {

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t min_stack_size = 64 * 1024;
// The handler's own frames count toward this limit, so a signal's report has room for fewer frames
// of the interrupted code.
constexpr int max_frames = 64;

const char* signal_name(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Atomic because a dying thread may load it while another thread installs a new handler.
std::atomic<FatalHandler> g_handler{nullptr};
std::atomic<bool> g_installed{false};

// --- Alternate stacks -------------------------------------------------------------------------

// The stack this thread mapped for itself; given back when the thread ends.
struct ThreadStack {
    void* mapping = nullptr;
    size_t length = 0;
    // Disables the stack before unmapping it; in the other order a signal in between would be
    // delivered onto memory that is gone. A thread that kept a stack it already had has no mapping
    // here and nothing to undo.
    ~ThreadStack() {
        if (mapping == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mapping, length);
    }
};
thread_local ThreadStack t_stack;

// Takes the larger of 64 KiB and the system's own figure, then rounds up to whole pages: with
// pages of 4096 bytes, 70000 becomes 18 * 4096 = 73728.
size_t alternate_stack_size() {
    const long page = sysconf(_SC_PAGESIZE);
    size_t size = min_stack_size;
#ifdef _SC_SIGSTKSZ
    const long system = sysconf(_SC_SIGSTKSZ);
    if (system > 0) size = std::max(size, static_cast<size_t>(system));
#endif
    const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    return (size + p - 1) / p * p;
}

// --- Modules and symbols ----------------------------------------------------------------------

struct Symbol {
    uintptr_t start = 0;  // link-time address
    uintptr_t size = 0;
    uint32_t name = 0;  // offset in the module's name pool
};

// Filled by collect_module and read_symbols before its table is published, and only read from then
// on.
struct Module {
    std::string path;
    uintptr_t bias = 0;  // load address minus link-time address
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string build_id;         // hexadecimal
    std::vector<Symbol> symbols;  // by start
    // Zero-terminated names one after another. Symbols refer to them by offset because the vector
    // moves its storage as it grows.
    std::vector<char> names;
};

// The modules as read by one prepare_crash_report. A table is never freed once published: a
// handler may be reading it while the next one is made.
struct ModuleTable {
    std::vector<Module> modules;
    // The loader's running counts of modules added and removed, kept for crash_modules_changed to
    // compare.
    unsigned long long adds = 0;
    unsigned long long subs = 0;
};
// Null until the first prepare_crash_report has finished.
std::atomic<const ModuleTable*> g_modules{nullptr};
// Keeps calls of prepare_crash_report apart. The report writers below do not take it, since the
// dying thread itself might be holding it.
std::mutex g_prepare_mutex;

// Two digits for each byte, high half first: 0x0a 0xf3 becomes "0af3".
std::string hex_bytes(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Walks the notes in the module's mapped memory, not in its file. The result is empty when no GNU
// build id is found.
std::string read_build_id(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const unsigned char* name = p + sizeof(ElfW(Nhdr));
            // Names and descriptors are padded to 4 bytes: a name of 5 bytes takes (5 + 3) & ~3 =
            // 8.
            const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
            // A note that claims more than its segment holds ends the walk before its name or
            // descriptor is read.
            if (desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                return hex_bytes(desc, note->n_descsz);
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return std::string();
}

// Reads `size` bytes at `offset` of `fd` into `out`; false on a short read.
bool read_at(int fd, uint64_t offset, size_t size, void* out) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        // pread may deliver less than asked, so the loop goes on from where it stopped. At the end
        // of the file it returns 0, which counts as a short read.
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The function symbols of the module's file: its full symbol table, else the dynamic one.
// Only the section headers and the two tables are read.
void read_symbols_of(int fd, Module& module) {
    ElfW(Ehdr) header;
    // The offsets and sizes used below come from the file, so its format must first match this
    // process's word size and section layout. On a failure here or below the module's symbols stay
    // empty.
    if (!read_at(fd, 0, sizeof header, &header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0) {
        return;
    }
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (!read_at(fd, header.e_shoff, sections.size() * sizeof(ElfW(Shdr)), sections.data())) {
        return;
    }
    const ElfW(Shdr)* table = nullptr;
    for (const auto& s : sections) {
        if (s.sh_type == SHT_SYMTAB) table = &s;
    }
    // Stripping a file removes SHT_SYMTAB, but the dynamic table stays because the loader needs
    // it.
    if (table == nullptr) {
        for (const auto& s : sections) {
            if (s.sh_type == SHT_DYNSYM) table = &s;
        }
    }
    // sh_link is the index of the string table that belongs to the symbol table.
    if (table == nullptr || table->sh_link >= sections.size()) return;
    const ElfW(Shdr)& strings = sections[table->sh_link];
    // Caps each table at 256 MiB, so a damaged header cannot ask for a huge allocation.
    if (table->sh_size > (uint64_t{1} << 28) || strings.sh_size > (uint64_t{1} << 28)) return;
    std::vector<ElfW(Sym)> symbols(table->sh_size / sizeof(ElfW(Sym)));
    // The extra zero ends the last name even when the file's own pool does not, so strlen stays
    // inside the vector.
    std::vector<char> pool(strings.sh_size + 1, '\0');
    if (!read_at(fd, table->sh_offset, symbols.size() * sizeof(ElfW(Sym)), symbols.data()) ||
        !read_at(fd, strings.sh_offset, strings.sh_size, pool.data())) {
        return;
    }
    for (const ElfW(Sym) & sym : symbols) {
        // Keeps functions that this module defines; imported ones are marked SHN_UNDEF.
        // ELF32_ST_TYPE takes the low four bits of st_info, which is the same for 64-bit symbols.
        if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 ||
            sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.sh_size) {
            continue;
        }
        const char* name = pool.data() + sym.st_name;
        size_t length = std::strlen(name);
        // Demangled now, where it may allocate: the handler copies the text only.
        int status = -1;
        char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr) {
            name = demangled;
            length = std::strlen(demangled);
        }
        Symbol entry;
        entry.start = sym.st_value;
        entry.size = sym.st_size;
        // Taken before the insert, so it is the offset of the name's first character.
        entry.name = static_cast<uint32_t>(module.names.size());
        module.names.insert(module.names.end(), name, name + length);
        module.names.push_back('\0');
        // Freed only after the insert, as name may point into this block. A null pointer is fine
        // here.
        std::free(demangled);
        module.symbols.push_back(entry);
    }
    // symbol_of depends on this order, both for its search and for finding aliases side by side.
    std::sort(module.symbols.begin(), module.symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
}

void read_symbols(Module& module) {
    // Opens absolute paths only; an entry without a file of its own, such as the vDSO, does not
    // have one.
    if (module.path.empty() || module.path[0] != '/') return;
    const int fd = ::open(module.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    read_symbols_of(fd, module);
    ::close(fd);
}

std::string executable_path() {
    char path[4096];
    // readlink adds no zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<size_t>(n));
}

// dl_iterate_phdr calls this for one loaded module after another, and a result of 0 asks for the
// next. A module without a PT_LOAD segment is left out, since it has no address range.
int collect_module(dl_phdr_info* info, size_t, void* data) {
    auto* table = static_cast<ModuleTable*>(data);
    if (table->modules.empty()) {
        table->adds = info->dlpi_adds;
        table->subs = info->dlpi_subs;
    }
    Module module;
    module.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // The main program is listed first and with an empty name, so its path comes from /proc
    // instead.
    if (module.path.empty() && table->modules.empty()) module.path = executable_path();
    module.bias = info->dlpi_addr;
    bool first = true;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = start + ph.p_memsz;
        // The range goes from the lowest segment to the highest, gaps included. A load address of
        // 0x400000 with segments at 0x1000 (size 0x500) and 0x3000 (size 0x200) gives 0x401000 to
        // 0x403200.
        if (first || start < module.start) module.start = start;
        if (first || end > module.end) module.end = end;
        first = false;
    }
    if (first) return 0;
    module.build_id = read_build_id(info);
    table->modules.push_back(std::move(module));
    return 0;
}

// The counters are process-wide and repeated in each entry, so returning 1 stops the walk after
// the first.
int read_counters(dl_phdr_info* info, size_t, void* data) {
    auto* counters = static_cast<unsigned long long*>(data);
    counters[0] = info->dlpi_adds;
    counters[1] = info->dlpi_subs;
    return 1;
}

// Expects an address with the module's bias already taken off. Returns null when no symbol covers
// it, for example in the padding between two functions.
const Symbol* symbol_of(const Module& module, uintptr_t link_address) {
    const auto& symbols = module.symbols;
    const size_t low = detail::symbols_up_to(symbols, link_address);
    if (low == 0) return nullptr;
    // Several symbols may start at one address (aliases); any that covers the address will do.
    for (size_t i = low; i-- > 0 && symbols[i].start == symbols[low - 1].start;) {
        // A size of 0 is treated as 1, so such a symbol matches its exact start only: one at
        // 0x1000 covers 0x1000 but not 0x1001.
        if (link_address < symbols[i].start + std::max<uintptr_t>(symbols[i].size, 1)) {
            return &symbols[i];
        }
    }
    return nullptr;
}

// --- Frames ---------------------------------------------------------------------------------

// The frames of the terminate handler, captured before it calls the report.
void* g_terminate_frames[max_frames];
// Set by on_terminate together with the frames; write_crash_frames uses both when the event has no
// context.
int g_terminate_count = 0;
// The frames of a signal, in the dying thread's report only.
void* g_signal_frames[max_frames];

// Gives the address of the interrupted instruction, which write_crash_frames looks for among the
// unwound frames.
uintptr_t context_pc(const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#else
    static_cast<void>(uc);
    return 0;
#endif
}

// --- Handlers -------------------------------------------------------------------------------

void restore_default(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Asks the kernel directly, because its id is the one that names the directory under
// /proc/self/task in crash_thread_name.
long thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

// Runs on the alternate stack when the thread has one. It describes the signal, has the report
// written, and then makes the process end by that same signal, so that its exit status stays what
// it would have been.
void on_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    FatalEvent event;
    event.kind = FatalEvent::fault;
    event.signal = signal;
    event.code = static_cast<uint32_t>(info->si_code);
    event.name = signal_name(signal);
    event.thread_id = thread_id();
    event.info = info;
    event.context = context;
    // si_pid and si_addr share storage in siginfo_t, so only the one that fits si_code is read.
    // The signals of abort() and raise() also count as sent, with this process as the sender.
    if (info->si_code <= 0) {
        event.sent = true;
        event.sender_pid = static_cast<long>(info->si_pid);
        event.sender_uid = static_cast<long>(info->si_uid);
    } else {
        event.has_address = true;
        event.address = reinterpret_cast<uintptr_t>(info->si_addr);
    }
    if (const FatalHandler handler = g_handler.load()) handler(event);
    // Must come before the raise below, or the signal would enter on_signal again. A signal is
    // blocked while its handler runs, so the raised one stays pending and ends the process on
    // return.
    restore_default(signal);
    // A signal that was sent is sent again; a hardware fault happens again when the faulting
    // instruction runs once more after the return, now with the default action.
    if (info->si_code <= 0) raise(signal);
    errno = saved_errno;
}

std::terminate_handler g_previous_terminate = nullptr;
detail::ExceptionTexts g_exception_texts;

std::atomic<bool> g_terminating{false};

void on_terminate() {
    // The frames and texts below are the first terminating thread's: a second one waits
    // while the first reports and ends the process.
    if (g_terminating.exchange(true)) crash_park();
    // Captured in this function, so the first frame is on_terminate itself and the next one its
    // caller.
    g_terminate_count = backtrace(g_terminate_frames, max_frames);
    FatalEvent event;
    event.kind = FatalEvent::terminate;
    // Gives crash_arm_timer the signal with which abort would end the process.
    event.signal = SIGABRT;
    event.name = "std::terminate";
    event.thread_id = thread_id();
    detail::describe_exception_in_flight(g_exception_texts, event.exception_type,
                                         event.exception_what);
    if (const FatalHandler handler = g_handler.load()) handler(event);
    // Without this, the SIGABRT from abort would enter on_signal and the same death would be
    // reported twice.
    restore_default(SIGABRT);
    std::abort();
}

// --- The stuck-report timer -----------------------------------------------------------------

std::atomic<int> g_timer_signal{SIGABRT};

void on_timer(int) {
    const int signal = g_timer_signal.load();
    restore_default(signal);
    sigset_t set;
    // The timer may have interrupted the handler of this very signal, which is then blocked. Once
    // it is unblocked, raise takes effect at once instead of staying pending.
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    // Reached only if raise did not end the process. The status follows the shell's convention:
    // SIGSEGV, 11, gives 139.
    _exit(128 + signal);
}

}  // namespace

bool install_fatal_handlers(FatalHandler handler) {
    // Stored before the signals are taken over, so the first one caught already finds it.
    g_handler.store(handler);
    bool ok = install_thread_signal_stack();
    // The exchange lets just one of several concurrent callers do the process-wide set-up below.
    if (g_installed.exchange(true)) return ok;
    // The unwinder is loaded on its first use, which allocates: use it now.
    void* warm[4];
    backtrace(warm, 4);
    if (g_exception_texts.demangled == nullptr) {
        g_exception_texts.demangled =
            static_cast<char*>(std::malloc(detail::ExceptionTexts::demangled_size));
    }
    for (const int signal : fatal_signals) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        // SA_ONSTACK makes a stack overflow reportable, since the normal stack then has no room
        // for a handler. SA_SIGINFO supplies the info and context that on_signal reads.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(signal, &action, nullptr) != 0) ok = false;
    }
    g_previous_terminate = std::set_terminate(on_terminate);
    return ok;
}

bool install_thread_signal_stack() {
    stack_t current{};
    const size_t size = alternate_stack_size();
    // Keeps a stack that is already large enough, whoever set it; a smaller or disabled one is
    // replaced.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= size) {
        return true;
    }
    const long page_size = sysconf(_SC_PAGESIZE);
    const size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
    // One page more than the stack needs, for the guard: with pages of 4 KiB, a 64 KiB stack maps
    // 68 KiB and its usable part starts 4 KiB in.
    void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // The stack grows down: the guard page below it stops an overflow of the handler itself.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        munmap(mapping, size + page);
        return false;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = size;
    // The kernel refuses this while the thread is running on its alternate stack; the new mapping
    // is then given back and the old stack stays in use.
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, size + page);
        return false;
    }
    // An earlier mapping goes only after the kernel has switched to the new stack, so there is no
    // moment without a valid one.
    if (t_stack.mapping != nullptr) munmap(t_stack.mapping, t_stack.length);
    t_stack.mapping = mapping;
    t_stack.length = size + page;
    return true;
}

void prepare_crash_report() {
    std::lock_guard<std::mutex> hold(g_prepare_mutex);
    auto* table = new ModuleTable;
    dl_iterate_phdr(collect_module, table);
    // Done after dl_iterate_phdr has returned, so that the slow file reads and the demangling do
    // not hold the loader's lock.
    for (Module& module : table->modules) read_symbols(module);
    // The previous table stays: a handler on another thread may still read it.
    g_modules.store(table);
    void* warm[4];
    backtrace(warm, 4);
}

bool crash_modules_changed() {
    const ModuleTable* table = g_modules.load();
    // Nothing prepared yet counts as changed.
    if (table == nullptr) return true;
    unsigned long long counters[2] = {0, 0};
    dl_iterate_phdr(read_counters, counters);
    // Comparing both counts also catches one module unloaded and another loaded, which leaves the
    // number of modules as it was.
    return counters[0] != table->adds || counters[1] != table->subs;
}

size_t write_crash_frames(const FatalEvent& event, char* out, size_t size) {
    CrashText text(out, size);
    const ModuleTable* table = g_modules.load();
    void** frames = g_terminate_frames;
    int count = 0;
    int first = 0;
    if (event.context != nullptr) {
        frames = g_signal_frames;
        // The unwind starts in this function, so it passes the report's own frames and the signal
        // frame before it reaches the interrupted code.
        count = backtrace(frames, max_frames);
        const uintptr_t pc = context_pc(event.context);
        first = count;
        for (int i = 0; i < count; ++i) {
            // Frames before the one at pc belong to the handler and are left out. If it is
            // frames[5], the output begins there and numbers it 0.
            if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
                first = i;
                break;
            }
        }
        if (first == count) {
            // The unwinder did not pass the signal frame: the faulting address alone.
            detail::write_frame(text, 0, pc, table, symbol_of);
            return text.size();
        }
    } else {
        count = g_terminate_count;
        first = count > 1 ? 1 : 0;  // the terminate handler itself
    }
    for (int i = first; i < count; ++i) {
        detail::write_frame(text, i - first, reinterpret_cast<uintptr_t>(frames[i]), table,
                            symbol_of);
    }
    return text.size();
}

size_t write_crash_modules(char* out, size_t size) {
    // The build id is handed over as a pointer into the published table, so no string is copied.
    return detail::write_modules(g_modules.load(), out, size,
                                 [](const Module& m) { return m.build_id.c_str(); });
}

int crash_stderr() { return STDERR_FILENO; }

int crash_create_file(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool crash_write(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may take only part of the data; the rest is offered again from where it stopped.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void crash_close(int fd) { ::close(fd); }

bool crash_rename(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool crash_remove_file(const char* path) { return ::unlink(path) == 0; }

bool crash_list_directory(const char* dir, void (*entry)(void* context, const char* name),
                          void* context) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Only the dying thread lists: one buffer will do.
    alignas(8) static char buffer[8192];
    for (;;) {
        // The raw call stands in for opendir and readdir, which allocate.
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short length;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            // A length of 0 would leave at where it is and loop forever.
            if (length == 0) break;
            // The name lies in the buffer, which the next read overwrites, so entry must copy what
            // it wants to keep. The entries "." and ".." are passed on too.
            entry(context, buffer + at + 19);
            at += length;
        }
    }
    ::close(fd);
    return true;
}

int64_t crash_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // 1 second and 500000000 nanoseconds give 1500.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void crash_thread_name(long thread, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    char path[64];
    // One byte of path is held back for the zero added below.
    CrashText text(path, sizeof path - 1);
    text.put("/proc/self/task/").dec(thread).put("/comm");
    path[text.size()] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    // The kernel ends the name with a line feed: "worker\n" is read as 7 bytes and cut to 6. A
    // failed read counts as length 0 and leaves an empty name.
    size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\0')) --length;
    out[length] = '\0';
}

void crash_arm_timer(unsigned seconds, const FatalEvent& event) {
    // Stored before the alarm is set, because on_timer reads it. An event without a signal number
    // ends as SIGABRT.
    g_timer_signal.store(event.signal != 0 ? event.signal : SIGABRT);
    if (seconds != 0) {
        struct sigaction action {};
        action.sa_handler = on_timer;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        // If this thread has SIGALRM blocked, the alarm might stay pending and the stuck report
        // would never end.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    // A process has a single alarm, so this replaces one that was set elsewhere.
    alarm(seconds);
}

void crash_park() {
    // pause returns after each signal whose handler returns, hence the loop.
    for (;;) pause();
}

}  // namespace utils::platform
