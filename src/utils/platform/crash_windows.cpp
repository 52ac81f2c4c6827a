// The crash handler's system side on Windows: the unhandled-exception filter and the terminate
// handler hand the event to a reporter thread created at install, wait for its report and
// dump, and end the process with the exception code. The frames come from the faulting
// thread's context and a scan of its stack for return addresses; the file operations work on
// the C run-time's descriptors.

#include "utils/platform/crash_platform.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <vector>

#include "utils/platform/crash_shared_internal.hpp"
#include "utils/platform/crash_windows_internal.hpp"

namespace utils::platform {

namespace {

std::atomic<FatalHandler> g_handler{nullptr};
std::atomic<bool> g_installed{false};

// --- Modules --------------------------------------------------------------------------------

struct Symbol {
    uintptr_t start;  // relative to the module's load address
    size_t name;      // offset in Module::names
};

struct Module {
    uintptr_t start = 0;
    uintptr_t end = 0;
    uintptr_t bias = 0;  // the load address: symbol starts are relative to it
    std::string path;
    std::vector<Symbol> symbols;  // sorted by start
    std::string names;
};

struct ModuleTable {
    std::vector<Module> modules;
    uintptr_t signature = 0;
};

// Tables are published once and never freed: a report may be reading an older one.
std::atomic<const ModuleTable*> g_modules{nullptr};

using EnumModules = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
EnumModules g_enum_modules = nullptr;

// The loaded modules, as a number that changes when one is loaded or unloaded.
uintptr_t modules_signature() {
    if (g_enum_modules == nullptr) return 0;
    HMODULE handles[1024];
    DWORD needed = 0;
    if (!g_enum_modules(GetCurrentProcess(), handles, sizeof handles, &needed)) return 0;
    uintptr_t signature = needed;
    const DWORD count = std::min<DWORD>(needed / sizeof(HMODULE), 1024);
    for (DWORD i = 0; i < count; ++i) {
        signature = signature * 31 + reinterpret_cast<uintptr_t>(handles[i]);
    }
    return signature;
}

std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

template <typename T>
bool read_at(const std::vector<unsigned char>& file, size_t offset, T& value) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return true;
}

// The functions of the module's COFF symbol table (kept in the file by the GNU tools), by
// their offset from the load address.
void read_symbols(const wchar_t* path, Module& module) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    std::vector<unsigned char> data;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (256LL << 20)) {
        data.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &got, nullptr) ||
            got != data.size()) {
            data.clear();
        }
    }
    CloseHandle(file);
    uint32_t pe = 0;
    uint32_t signature = 0;
    if (!read_at(data, 0x3c, pe) || !read_at(data, pe, signature) || signature != 0x4550) return;
    IMAGE_FILE_HEADER header{};
    if (!read_at(data, pe + 4, header) || header.PointerToSymbolTable == 0) return;
    const size_t sections = pe + 4 + sizeof header + header.SizeOfOptionalHeader;
    const size_t table = header.PointerToSymbolTable;
    const size_t strings = table + 18ULL * header.NumberOfSymbols;
    for (DWORD i = 0; i < header.NumberOfSymbols; ++i) {
        const size_t at = table + 18ULL * i;
        unsigned char record[18];
        if (!read_at(data, at, record)) break;
        const unsigned char aux = record[17];
        const auto section = static_cast<int16_t>(record[12] | (record[13] << 8));
        const uint16_t type = static_cast<uint16_t>(record[14] | (record[15] << 8));
        const unsigned char storage = record[16];
        uint32_t value = 0;
        std::memcpy(&value, record + 8, sizeof value);
        i += aux;
        // Functions (derived type "function") with a section, external or static.
        if (section <= 0 || section > header.NumberOfSections || (type & 0x30) != 0x20) continue;
        if (storage != IMAGE_SYM_CLASS_EXTERNAL && storage != IMAGE_SYM_CLASS_STATIC) continue;
        IMAGE_SECTION_HEADER section_header{};
        if (!read_at(data, sections + sizeof section_header * (section - 1), section_header)) {
            continue;
        }
        std::string name;
        uint32_t zeros = 0;
        std::memcpy(&zeros, record, sizeof zeros);
        if (zeros == 0) {
            uint32_t offset = 0;
            std::memcpy(&offset, record + 4, sizeof offset);
            for (size_t c = strings + offset; c < data.size() && data[c] != 0; ++c) {
                name += static_cast<char>(data[c]);
            }
        } else {
            for (int c = 0; c < 8 && record[c] != 0; ++c) name += static_cast<char>(record[c]);
        }
#if !defined(_M_X64) && !defined(__x86_64__)
        // 32-bit C names carry a leading underscore.
        if (name.size() > 1 && name[0] == '_') name.erase(0, 1);
#endif
        if (name.empty()) continue;
        int status = -1;
        char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr) name = demangled;
        std::free(demangled);
        module.symbols.push_back({section_header.VirtualAddress + value, module.names.size()});
        module.names += name;
        module.names += '\0';
    }
    std::sort(module.symbols.begin(), module.symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
}

const ModuleTable* read_modules() {
    auto* table = new ModuleTable;
    table->signature = modules_signature();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        MODULEENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Module32FirstW(snapshot, &entry); more;
             more = Module32NextW(snapshot, &entry)) {
            Module module;
            module.start = reinterpret_cast<uintptr_t>(entry.modBaseAddr);
            module.end = module.start + entry.modBaseSize;
            module.bias = module.start;
            module.path = narrow(entry.szExePath);
            read_symbols(entry.szExePath, module);
            table->modules.push_back(std::move(module));
        }
        CloseHandle(snapshot);
    }
    return table;
}

const Symbol* symbol_of(const Module& module, uintptr_t offset) {
    const size_t low = detail::symbols_up_to(module.symbols, offset);
    return low == 0 ? nullptr : &module.symbols[low - 1];
}

// --- Frames ---------------------------------------------------------------------------------

constexpr int max_frames = 64;
constexpr size_t max_scan_bytes = 256 * 1024;

// Reads this process's memory without faulting on a bad address.
bool read_memory(uintptr_t address, void* out, size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, size,
                             &got) != FALSE &&
           got == size;
}

// True when the bytes before `address` hold a call instruction: a return address.
bool reads_as_call(uintptr_t address) {
    unsigned char code[8];
    if (address < sizeof code || !read_memory(address - sizeof code, code, sizeof code)) {
        return false;
    }
    const auto at = [&](int back) { return code[sizeof code - back]; };
    if (at(5) == 0xe8) return true;  // call rel32
    // call r/m (FF /2) with a 1-, 2-, 3-, 6- or 7-byte operand.
    for (int back : {2, 3, 4, 6, 7}) {
        if (at(back) == 0xff && ((at(back - 1) >> 3) & 7) == 2) return true;
    }
    return false;
}

// Every ReadProcessMemory is a system call (under Wine a round trip to its server, slow while
// other processes keep it busy): the stack is read a page at a time, and the answers for the
// last few return addresses are kept, as a deep recursion repeats the same one.
constexpr size_t stack_chunk_bytes = 4096;
alignas(16) unsigned char g_stack_chunk[stack_chunk_bytes];

struct CallCheck {
    uintptr_t address = 0;
    bool call = false;
};
constexpr int call_checks = 16;
CallCheck g_call_checks[call_checks];
int g_call_check_count = 0;

bool follows_call(uintptr_t address) {
    const int known = std::min(g_call_check_count, call_checks);
    for (int i = 0; i < known; ++i) {
        if (g_call_checks[i].address == address) return g_call_checks[i].call;
    }
    const bool call = reads_as_call(address);
    g_call_checks[g_call_check_count++ % call_checks] = CallCheck{address, call};
    return call;
}

uintptr_t context_pc(const CONTEXT& c) {
#if defined(_M_X64) || defined(__x86_64__)
    return c.Rip;
#else
    return c.Eip;
#endif
}

uintptr_t context_sp(const CONTEXT& c) {
#if defined(_M_X64) || defined(__x86_64__)
    return c.Rsp;
#else
    return c.Esp;
#endif
}

// --- Handlers -------------------------------------------------------------------------------

// The one event the reporter thread reports.
FatalEvent g_event;
std::atomic<bool> g_claimed{false};
HANDLE g_request = nullptr;  // set: g_event is ready
HANDLE g_done = nullptr;     // set: the report and the dump are written
DWORD g_reporter_id = 0;

// The stuck-report timer.
HANDLE g_timer_changed = nullptr;
std::atomic<DWORD> g_timer_ms{INFINITE};
std::atomic<UINT> g_timer_code{3};

detail::MiniDumpWriter g_minidump_writer = nullptr;

DWORD WINAPI reporter_main(void*) {
    // The run-time's data of this thread, made now: errno and the descriptors use it later.
    errno = 0;
    for (;;) {
        WaitForSingleObject(g_request, INFINITE);
        if (const FatalHandler handler = g_handler.load()) handler(g_event);
        SetEvent(g_done);
    }
}

DWORD WINAPI timer_main(void*) {
    for (;;) {
        if (WaitForSingleObject(g_timer_changed, g_timer_ms.load()) == WAIT_TIMEOUT) {
            TerminateProcess(GetCurrentProcess(), g_timer_code.load());
        }
    }
}

// Hands the event to the reporter and waits for it. False when another thread got there first
// (it ends the process) or there is no reporter.
bool report_on_reporter() {
    if (g_request == nullptr || g_handler.load() == nullptr) return false;
    bool expected = false;
    if (!g_claimed.compare_exchange_strong(expected, true)) {
        for (;;) Sleep(INFINITE);
    }
    SetEvent(g_request);
    WaitForSingleObject(g_done, INFINITE);
    return true;
}

const char* exception_name(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
    case EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
    case EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
    default: return "EXCEPTION";
    }
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    const DWORD code = record->ExceptionCode;
    // A fault while the report is written: the process ends at once, as the first event ends
    // it.
    if (GetCurrentThreadId() == g_reporter_id) {
        const bool terminating = g_event.kind == FatalEvent::terminate;
        TerminateProcess(GetCurrentProcess(), terminating ? 3U : g_event.code);
    }
    FatalEvent& event = g_event;
    event.kind = FatalEvent::fault;
    event.code = code;
    event.name = exception_name(code);
    event.has_address = true;
    event.address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    if ((code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) &&
        record->NumberParameters >= 2) {
        event.address = static_cast<uintptr_t>(record->ExceptionInformation[1]);
    }
    event.thread_id = static_cast<long>(GetCurrentThreadId());
    event.info = pointers;
    event.context = pointers->ContextRecord;
    if (!report_on_reporter()) return EXCEPTION_CONTINUE_SEARCH;
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

// What std::terminate saw, kept for the reporter.
CONTEXT g_terminate_context;
EXCEPTION_RECORD g_terminate_record;
EXCEPTION_POINTERS g_terminate_pointers;
detail::ExceptionTexts g_exception_texts;
constexpr DWORD terminate_code = 0x40000015;  // STATUS_FATAL_APP_EXIT, as abort() reports

void on_terminate() {
    // The frames start at the caller of this handler.
    CONTEXT& context = g_terminate_context;
#if defined(_M_X64) || defined(__x86_64__)
    RtlCaptureContext(&context);
#else
    // RtlCaptureContext reads the caller's frame pointer, which optimised code does not keep.
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    uintptr_t sp = 0;
    uintptr_t bp = 0;
    asm volatile("movl %%esp, %0\n\tmovl %%ebp, %1" : "=r"(sp), "=r"(bp));
    context.Esp = static_cast<DWORD>(sp);
    context.Ebp = static_cast<DWORD>(bp);
    context.Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
#endif
    FatalEvent& event = g_event;
    event.kind = FatalEvent::terminate;
    event.code = terminate_code;
    event.name = "std::terminate";
    event.thread_id = static_cast<long>(GetCurrentThreadId());
    detail::describe_exception_in_flight(g_exception_texts, event.exception_type,
                                         event.exception_what);
    g_terminate_record.ExceptionCode = terminate_code;
    g_terminate_record.ExceptionAddress = reinterpret_cast<void*>(context_pc(g_terminate_context));
    g_terminate_pointers.ExceptionRecord = &g_terminate_record;
    g_terminate_pointers.ContextRecord = &g_terminate_context;
    event.info = &g_terminate_pointers;
    event.context = &g_terminate_context;
    report_on_reporter();
    std::abort();
}

bool start_threads() {
    g_request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_timer_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_request == nullptr || g_done == nullptr || g_timer_changed == nullptr) return false;
    HANDLE reporter = CreateThread(nullptr, 1 << 20, reporter_main, nullptr, 0, &g_reporter_id);
    HANDLE timer = CreateThread(nullptr, 64 << 10, timer_main, nullptr, 0, nullptr);
    if (reporter == nullptr || timer == nullptr) return false;
    CloseHandle(reporter);
    CloseHandle(timer);
    return true;
}

void load_minidump_writer() {
    wchar_t path[MAX_PATH + 16];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::wcscpy(path + n, L"\\dbghelp.dll");
    if (HMODULE dbghelp = LoadLibraryW(path)) {
        g_minidump_writer = reinterpret_cast<detail::MiniDumpWriter>(
            reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
    }
}

}  // namespace

namespace detail {

DWORD reporter_thread_id() { return g_reporter_id; }

MiniDumpWriter minidump_writer() { return g_minidump_writer; }

void extend_report_timer(unsigned seconds) {
    if (g_timer_ms.load() == INFINITE || g_timer_changed == nullptr) return;
    g_timer_ms.store(seconds * 1000U);
    SetEvent(g_timer_changed);
}

}  // namespace detail

bool install_fatal_handlers(FatalHandler handler) {
    g_handler.store(handler);
    bool ok = install_thread_signal_stack();
    if (g_installed.exchange(true)) return ok;
    if (g_exception_texts.demangled == nullptr) {
        g_exception_texts.demangled =
            static_cast<char*>(std::malloc(detail::ExceptionTexts::demangled_size));
    }
    load_minidump_writer();
    if (!start_threads()) ok = false;
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(on_exception);
    std::set_terminate(on_terminate);
    return ok;
}

bool install_thread_signal_stack() {
    // Room for the filter on a thread whose stack overflowed.
    ULONG guarantee = 64 * 1024;
    return SetThreadStackGuarantee(&guarantee) != FALSE;
}

void prepare_crash_report() {
    if (g_enum_modules == nullptr) {
        if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
            g_enum_modules = reinterpret_cast<EnumModules>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "K32EnumProcessModules")));
        }
    }
    g_modules.store(read_modules());
}

bool crash_modules_changed() {
    const ModuleTable* table = g_modules.load();
    return table == nullptr || table->signature != modules_signature();
}

size_t write_crash_frames(const FatalEvent& event, char* out, size_t size) {
    CrashText text(out, size);
    if (event.context == nullptr) return 0;
    const ModuleTable* table = g_modules.load();
    const auto& context = *static_cast<const CONTEXT*>(event.context);
    const uintptr_t pc = context_pc(context);
    int index = 0;
    detail::write_frame(text, index++, pc, table, symbol_of);
    // The return addresses on the stack, from the stack pointer to the end of its region.
    const uintptr_t sp = context_sp(context) & ~(sizeof(uintptr_t) - 1);
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(sp), &region, sizeof region) == 0) {
        return text.size();
    }
    const uintptr_t region_end =
        reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    const uintptr_t end = std::min<uintptr_t>(region_end, sp + max_scan_bytes);
    // One report at a time uses the buffers (a second crashing thread waits).
    g_call_check_count = 0;
    for (uintptr_t chunk = sp; chunk + sizeof(uintptr_t) <= end && index < max_frames;) {
        // Up to the next page boundary: a page is readable as a whole or not at all.
        const uintptr_t page_end = (chunk | (stack_chunk_bytes - 1)) + 1;
        const size_t bytes =
            static_cast<size_t>(std::min(page_end, end) - chunk) & ~(sizeof(uintptr_t) - 1);
        if (bytes == 0 || !read_memory(chunk, g_stack_chunk, bytes)) break;
        for (size_t off = 0; off < bytes && index < max_frames; off += sizeof(uintptr_t)) {
            uintptr_t value = 0;
            std::memcpy(&value, g_stack_chunk + off, sizeof value);
            if (detail::module_of(table, value) == nullptr || !follows_call(value)) continue;
            if (index == 1 && value == pc) continue;  // the first frame's own return address
            detail::write_frame(text, index++, value, table, symbol_of);
        }
        chunk += bytes;
    }
    return text.size();
}

size_t write_crash_modules(char* out, size_t size) {
    // No build id is read from a PE file.
    return detail::write_modules(g_modules.load(), out, size,
                                 [](const Module&) -> const char* { return nullptr; });
}

int crash_stderr() { return 2; }

namespace {

// The files made by crash_create_file that are still open. Windows replaces no file that is
// open, so crash_rename closes the one it replaces and gives its descriptor to the result.
struct CreatedFile {
    char path[MAX_PATH];
    int fd = -1;
    bool closed = false;
};
CreatedFile g_created[4];
std::atomic<int> g_created_count{0};

HANDLE create_shared(const char* path, DWORD disposition) {
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

CreatedFile* created_file(const char* path, int fd) {
    const int count = std::min(g_created_count.load(), 4);
    for (int i = 0; i < count; ++i) {
        CreatedFile& file = g_created[i];
        if (path != nullptr ? _stricmp(file.path, path) == 0 && !file.closed : file.fd == fd) {
            return &file;
        }
    }
    return nullptr;
}

}  // namespace

int crash_create_file(const char* path) {
    HANDLE file = create_shared(path, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED: errno = EACCES; break;
        default: errno = EIO; break;
        }
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return -1;
    }
    const size_t length = std::strlen(path);
    const int slot = g_created_count.fetch_add(1);
    if (slot < 4 && length < MAX_PATH) {
        std::memcpy(g_created[slot].path, path, length + 1);
        g_created[slot].fd = fd;
        g_created[slot].closed = false;
    }
    return fd;
}

bool crash_write(int fd, const char* data, size_t size) {
    while (size > 0) {
        const unsigned chunk = size > 65536 ? 65536u : static_cast<unsigned>(size);
        const int written = _write(fd, data, chunk);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void crash_close(int fd) {
    CreatedFile* file = created_file(nullptr, fd);
    if (file != nullptr && file->closed) return;  // closed by crash_rename
    if (file != nullptr) file->closed = true;
    _close(fd);
}

bool crash_rename(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
    CreatedFile* file = created_file(to, -1);
    if (file == nullptr) return false;
    _close(file->fd);
    file->closed = true;
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
    // The name stays ours: opened again on its old descriptor.
    HANDLE again = create_shared(to, OPEN_ALWAYS);
    if (again == INVALID_HANDLE_VALUE) return false;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(again), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(again);
        return false;
    }
    if (_dup2(fd, file->fd) == 0) file->closed = false;
    _close(fd);
    return false;
}

bool crash_remove_file(const char* path) { return DeleteFileA(path) != FALSE; }

bool crash_list_directory(const char* dir, void (*entry)(void* context, const char* name),
                          void* context) {
    // Into a buffer of our own: no heap while the process dies.
    HANDLE handle = CreateFileA(dir, FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    alignas(8) static unsigned char buffer[64 * 1024];
    bool listed = false;
    while (GetFileInformationByHandleEx(handle, FileFullDirectoryInfo, buffer, sizeof buffer)) {
        listed = true;
        size_t offset = 0;
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + offset);
            char name[MAX_PATH * 3];
            const int n = WideCharToMultiByte(
                CP_ACP, 0, info->FileName, static_cast<int>(info->FileNameLength / sizeof(WCHAR)),
                name, sizeof name - 1, nullptr, nullptr);
            if (n > 0) {
                name[n] = '\0';
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
                    entry(context, name);
                }
            }
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }
    CloseHandle(handle);
    return listed || GetLastError() == ERROR_NO_MORE_FILES;
}

int64_t crash_clock_ms() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>((ticks - 116444736000000000ULL) / 10000);
}

void crash_thread_name(long, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
}

void crash_arm_timer(unsigned seconds, const FatalEvent& event) {
    g_timer_code.store(event.kind == FatalEvent::terminate ? 3U : event.code);
    g_timer_ms.store(seconds == 0 ? INFINITE : seconds * 1000U);
    if (g_timer_changed != nullptr) SetEvent(g_timer_changed);
}

void crash_park() {
    for (;;) Sleep(INFINITE);
}

}  // namespace utils::platform
