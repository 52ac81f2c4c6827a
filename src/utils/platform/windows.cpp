// The Windows implementation of the platform layer.

#include "utils/platform/platform.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/platform/windows_seams.hpp"

namespace utils::platform {

namespace detail {

namespace {
int set_console_text_attribute(void* handle, unsigned short attribute) {
    return SetConsoleTextAttribute(static_cast<HANDLE>(handle), attribute);
}
}  // namespace

ConsoleAttributeSetter console_attribute_setter = &set_console_text_attribute;

}  // namespace detail

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The C run-time's error number closest to a system error code.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
    }
}

void set_errno_from_last_error() { errno = errno_of(GetLastError()); }

HANDLE os_handle_of(std::FILE* file) {
    const int fd = _fileno(file);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

HANDLE stderr_handle() {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Converts `in` from code page `from` to UTF-16. False on invalid input.
bool to_utf16(UINT from, const std::string& in, std::wstring& out) {
    out.clear();
    if (in.empty()) return true;
    const int in_size = static_cast<int>(in.size());
    const int size =
        MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), in_size, nullptr, 0);
    if (size <= 0) return false;
    out.resize(static_cast<size_t>(size));
    return MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), in_size, &out[0], size) ==
           size;
}

// Converts UTF-16 to code page `to`. False when a character has no form in `to`.
bool from_utf16(UINT to, const std::wstring& in, std::string& out) {
    out.clear();
    if (in.empty()) return true;
    const int in_size = static_cast<int>(in.size());
    // The UTF code pages take neither the best-fit flag nor the default-character argument.
    const bool utf = to == CP_UTF8 || to == CP_UTF7;
    const DWORD flags = utf ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* used_default_arg = utf ? nullptr : &used_default;
    const int size =
        WideCharToMultiByte(to, flags, in.data(), in_size, nullptr, 0, nullptr, used_default_arg);
    if (size <= 0 || used_default) return false;
    out.resize(static_cast<size_t>(size));
    return WideCharToMultiByte(to, flags, in.data(), in_size, &out[0], size, nullptr,
                               used_default_arg) == size &&
           !used_default;
}

std::string utf8_of(const wchar_t* units, int count) {
    std::string out;
    if (count <= 0) return out;
    const int size = WideCharToMultiByte(CP_UTF8, 0, units, count, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return out;
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, units, count, &out[0], size, nullptr, nullptr);
    return out;
}

// Messages of SetThreadPriority's refusals come from the system's message table.
class WindowsErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int code) const override {
        wchar_t buffer[256];
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_MAX_WIDTH_MASK,
            nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
            static_cast<DWORD>(sizeof buffer / sizeof buffer[0]), nullptr);
        if (length == 0) return "unknown error";
        // The width limit turns the table's line ends into blanks; none is wanted at the end.
        int count = static_cast<int>(length);
        while (count > 0 && (buffer[count - 1] == L' ' || buffer[count - 1] == L'\r' ||
                             buffer[count - 1] == L'\n'))
            --count;
        return utf8_of(buffer, count);
    }
};

}  // namespace

const std::error_category& detail::windows_category() {
    static const WindowsErrorCategory category;
    return category;
}

namespace {

// The record of the debugger convention for thread names.
struct ThreadNameInfo {
    DWORD type;  // 0x1000
    LPCSTR name;
    DWORD thread_id;  // -1: the calling thread
    DWORD flags;
};
constexpr DWORD thread_name_exception = 0x406D1388;

LONG CALLBACK continue_after_thread_name(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode == thread_name_exception)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

// Removes a vectored exception handler when the scope ends.
class ScopedExceptionHandler {
public:
    explicit ScopedExceptionHandler(PVECTORED_EXCEPTION_HANDLER handler)
        : handle_(AddVectoredExceptionHandler(1, handler)) {}
    ~ScopedExceptionHandler() {
        if (handle_ != nullptr) RemoveVectoredExceptionHandler(handle_);
    }
    ScopedExceptionHandler(const ScopedExceptionHandler&) = delete;
    ScopedExceptionHandler& operator=(const ScopedExceptionHandler&) = delete;
    bool installed() const { return handle_ != nullptr; }

private:
    PVOID handle_;
};

// An object inside this module, for VirtualQuery.
const char module_marker = 0;

// Some C run-times buffer stderr fully once it is redirected. Unbuffered, each colour change
// applies to the text written after it, and a report written just before TerminateProcess
// is not lost.
[[maybe_unused]] const bool stderr_unbuffered = std::setvbuf(stderr, nullptr, _IONBF, 0) == 0;

}  // namespace

bool stderr_has_console() { return stderr_handle() != nullptr; }

void set_console_attribute(int attribute) {
    HANDLE handle = stderr_handle();
    if (handle == nullptr) return;
    // Fails on a redirected stream; that is ignored.
    detail::ConsoleAttributeSetter setter = detail::console_attribute_setter;
    if (setter == nullptr) setter = &detail::set_console_text_attribute;
    setter(handle, static_cast<unsigned short>(attribute));
}

void lock_stderr() { _lock_file(stderr); }
void unlock_stderr() { _unlock_file(stderr); }

bool set_close_on_exec(std::FILE* file) {
    HANDLE handle = os_handle_of(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    return SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0) != 0;
}

bool flush_to_storage(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    HANDLE handle = os_handle_of(file);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    if (!FlushFileBuffers(handle)) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

std::FILE* open_regular_file(const std::string& path, unsigned flags) {
    const bool write = (flags & open_write) != 0;
    DWORD disposition = OPEN_EXISTING;
    if (write && (flags & open_create) != 0)
        disposition = (flags & open_exclusive) != 0 ? CREATE_NEW : OPEN_ALWAYS;
    // The link itself is opened, not its target; a handle made here is never inherited.
    UniqueHandle handle(CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        handle.release();
        set_errno_from_last_error();
        return nullptr;
    }
    // Only a regular file: no device, pipe, directory or link. Truncated only once that is known.
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
        errno = EINVAL;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
        set_errno_from_last_error();
        return nullptr;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
        return nullptr;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if ((flags & open_single_link) != 0 && info.nNumberOfLinks > 1) {
        errno = EMLINK;
        return nullptr;
    }
    const bool truncate = write && (flags & open_truncate) != 0;
    if ((flags & open_writer_lock) != 0) {
        // Every writer holds a shared lock on one byte far beyond any data; an exclusive one can
        // be had only while no other writer has the file open, and only then is it emptied.
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFFEu;
        at.OffsetHigh = 0x7FFFFFFFu;
        if (LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &at)) {
            // Only while it is still the file at `path`: one that its writers moved away since it
            // was opened here holds another writer's text (it is then continued, not emptied).
            bool here = false;
            if (truncate) {
                UniqueHandle named(CreateFileA(
                    path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
                BY_HANDLE_FILE_INFORMATION now{};
                here = named.get() != INVALID_HANDLE_VALUE &&
                       GetFileInformationByHandle(named.get(), &now) &&
                       now.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
                       now.nFileIndexHigh == info.nFileIndexHigh &&
                       now.nFileIndexLow == info.nFileIndexLow;
                if (named.get() == INVALID_HANDLE_VALUE) named.release();
            }
            const bool cut = !truncate || !here || SetEndOfFile(handle.get());
            if (!cut) set_errno_from_last_error();
            UnlockFileEx(handle.get(), 0, 1, 0, &at);
            if (!cut) return nullptr;
        }
        OVERLAPPED shared = at;
        LockFileEx(handle.get(), 0, 0, 1, 0, &shared);
    } else if (truncate && !SetEndOfFile(handle.get())) {
        set_errno_from_last_error();
        return nullptr;
    }
    const bool append = write && (flags & open_append) != 0;
    // In text mode the run-time writes each line end as CR LF, as fopen's "w" does.
    const bool text = (flags & open_text) != 0;
    const int fd_flags =
        (write ? _O_WRONLY : _O_RDONLY) | (append ? _O_APPEND : 0) | (text ? _O_TEXT : _O_BINARY);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), fd_flags);
    if (fd < 0) return nullptr;
    handle.release();  // the descriptor owns it now
    const char* mode = !write ? "rb" : append ? "ab" : "wb";
    if (text) mode = !write ? "rt" : append ? "at" : "wt";
    std::FILE* file = _fdopen(fd, mode);
    if (file == nullptr) {
        const int saved = errno;
        _close(fd);
        errno = saved;
    }
    return file;
}

int rename_no_replace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
    if (MoveFileExA(from.c_str(), to.c_str(), 0)) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_NOT_SAME_DEVICE ? EXDEV : errno_of(error);
}

int create_new_file(const std::string& path) {
    // CREATE_NEW fails on any existing entry, a link included; the handle is never inherited.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
    return CloseHandle(handle) ? 0 : errno_of(GetLastError());
}

// The C run-time's 64-bit forms, whatever _FILE_OFFSET_BITS says.
bool seek_stream(std::FILE* file, int64_t offset, int origin) {
    return fseeko64(file, offset, origin) == 0;
}

int64_t stream_position(std::FILE* file) { return ftello64(file); }

bool file_status(const std::string& path, FileStatus& status) {
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0) return false;
    status.regular = S_ISREG(info.st_mode);
    status.directory = S_ISDIR(info.st_mode);
    status.size = static_cast<uint64_t>(info.st_size);
    status.last_write = static_cast<int64_t>(info.st_mtime);
    return true;
}

bool has_sysfs() { return false; }

bool file_size(std::FILE* file, uint64_t& size) {
    HANDLE handle = os_handle_of(file);
    LARGE_INTEGER value{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &value)) return false;
    size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool truncate_file(std::FILE* file, uint64_t size) {
    if (std::fflush(file) != 0) return false;
    const errno_t error = _chsize_s(_fileno(file), static_cast<long long>(size));
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

bool copy_permissions(std::FILE* from, std::FILE* to) {
    BY_HANDLE_FILE_INFORMATION source{};
    HANDLE from_handle = os_handle_of(from);
    HANDLE to_handle = os_handle_of(to);
    if (from_handle == INVALID_HANDLE_VALUE || to_handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    if (!GetFileInformationByHandle(from_handle, &source)) {
        set_errno_from_last_error();
        return false;
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(to_handle, FileBasicInfo, &basic, sizeof basic)) {
        set_errno_from_last_error();
        return false;
    }
    const DWORD readonly = source.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == readonly) return true;
    basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | readonly;
    // Zero times leave the file's times as they are.
    basic.CreationTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    if (!SetFileInformationByHandle(to_handle, FileBasicInfo, &basic, sizeof basic)) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool entry_status(const std::string& path, EntryStatus& status) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        set_errno_from_last_error();
        return false;
    }
    // A link (reparse point) is what it is, not what it names.
    const DWORD not_regular =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    status.regular = (data.dwFileAttributes & not_regular) == 0;
    status.size =
        status.regular ? (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
    // 100-nanosecond steps since 1601-01-01.
    const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime;
    constexpr uint64_t ticks_to_1970 = 116444736000000000ULL;
    status.written = (static_cast<int64_t>(ticks) - static_cast<int64_t>(ticks_to_1970)) / 10000000;
    return true;
}

std::string module_path() {
    // The allocation base of the region that holds our data is the module's handle; without it
    // the null handle names the program.
    MEMORY_BASIC_INFORMATION region{};
    HMODULE module = nullptr;
    if (VirtualQuery(&module_marker, &region, sizeof region) != 0)
        module = static_cast<HMODULE>(region.AllocationBase);
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameA(module, buffer.data(), size);
        if (length == 0) return std::string();
        if (length < size) return std::string(buffer.data(), length);
        // Cut to fit: ask again with room for a long path.
        if (buffer.size() >= 32768) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

const std::string& ansi_charset() {
    static const std::string charset = "CP" + std::to_string(GetACP());
    return charset;
}

bool ansi_to_utf8(const std::string& in, std::string& out) {
    std::wstring wide;
    if (!to_utf16(CP_ACP, in, wide)) {
        out.clear();
        return false;
    }
    return from_utf16(CP_UTF8, wide, out);
}

bool utf8_to_ansi(const std::string& in, std::string& out) {
    std::wstring wide;
    if (!to_utf16(CP_UTF8, in, wide)) {
        out.clear();
        return false;
    }
    return from_utf16(CP_ACP, wide, out);
}

void set_current_thread_name(const char* name) {
    ThreadNameInfo info{0x1000, name, static_cast<DWORD>(-1), 0};
    // An attached debugger takes the name; without one the handler lets the program go on.
    ScopedExceptionHandler handler(&continue_after_thread_name);
    if (!handler.installed()) return;
    RaiseException(thread_name_exception, 0, sizeof info / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
}

std::error_code set_current_thread_priority(int level) {
    const int priority = level == 1 ? THREAD_PRIORITY_IDLE : THREAD_PRIORITY_NORMAL;
    if (SetThreadPriority(GetCurrentThread(), priority)) return {};
    return {static_cast<int>(GetLastError()), detail::windows_category()};
}

int file_descriptor(std::FILE* file) { return _fileno(file); }

long current_thread_id() { return static_cast<long>(GetCurrentThreadId()); }

bool debugger_attached() { return IsDebuggerPresent() != 0; }

void debug_break() {
    // Without a debugger the breakpoint would end the process through the crash handler.
    if (IsDebuggerPresent()) DebugBreak();
}

void terminate_process(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

// The C run-time's 64-bit conversions cover 1970-01-01 to 3000-12-31 23:59:59 UTC.
bool local_time(int64_t seconds, std::tm& out) {
    const __time64_t t = seconds;
    return _localtime64_s(&out, &t) == 0;
}

LocalZone local_zone() {
    LocalZone zone;
    // TZ by its text, not its address: a string handed to _putenv may be rewritten in place.
    zone_text_digest(std::getenv("TZ"), zone.word[0], zone.word[6]);
    // The run-time's zone variables, as the last _tzset left them (msvcrt.dll has no
    // _get_timezone and its kin).
    const long offset = _timezone;
    const int daylight = _daylight;
    const long bias = _dstbias;
    zone.word[1] = static_cast<uintptr_t>(offset);
    zone.word[2] = static_cast<uintptr_t>(daylight);
    zone.word[3] = static_cast<uintptr_t>(bias);
    // The zone names live in fixed buffers of the run-time: their text, not their address.
    for (int i = 0; i < 2; ++i) {
        uintptr_t h = 0;
        for (const char* c = _tzname[i]; *c != '\0'; ++c)
            h = h * 1000003u ^ static_cast<unsigned char>(*c);
        zone.word[4 + i] = h;
    }
    return zone;
}

bool utc_time(int64_t seconds, std::tm& out) {
    const __time64_t t = seconds;
    return _gmtime64_s(&out, &t) == 0;
}

int64_t make_local_time(std::tm& tm, bool& ok) {
    const __time64_t t = _mktime64(&tm);
    ok = t != -1;
    return static_cast<int64_t>(t);
}

int64_t make_utc_time(std::tm& tm, bool& ok) {
    const __time64_t t = _mkgmtime64(&tm);
    ok = t != -1;
    return static_cast<int64_t>(t);
}

std::string error_text(int error_number) {
    char buffer[256];
    if (strerror_s(buffer, sizeof buffer, error_number) != 0) return "unknown error";
    return buffer;
}

std::string utf8_to_ansi_replacing(const std::string& in, char replacement) {
    // The system's converter writes U+FFFD for an invalid sequence, which the code page then
    // lacks like any other missing character.
    std::wstring wide;
    if (in.empty()) return std::string();
    const int in_size = static_cast<int>(in.size());
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, in.data(), in_size, nullptr, 0);
    if (wide_size <= 0) return std::string();
    wide.resize(static_cast<size_t>(wide_size));
    MultiByteToWideChar(CP_UTF8, 0, in.data(), in_size, &wide[0], wide_size);

    const UINT acp = GetACP();
    const bool utf = acp == CP_UTF8 || acp == CP_UTF7;
    // No best-fit stand-ins: a missing character becomes `replacement`.
    const DWORD flags = utf ? 0 : WC_NO_BEST_FIT_CHARS;
    const char default_char[2] = {replacement, '\0'};
    const char* default_arg = utf ? nullptr : default_char;
    const int size = WideCharToMultiByte(CP_ACP, flags, wide.data(), wide_size, nullptr, 0,
                                         default_arg, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, flags, wide.data(), wide_size, &out[0], size, default_arg, nullptr);
    return out;
}

std::vector<std::string> system_drive_roots() {
    const char* drive = std::getenv("SystemDrive");
    return {drive != nullptr ? std::string(drive) + "\\" : std::string("C:\\")};
}

std::string top_level_parent() { return std::string(); }

std::vector<std::string> extra_system_paths() { return {}; }

std::string guard_path_case(const std::string& path) {
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::size_t write_unlocked(const void* data, std::size_t size, std::FILE* file) {
    return std::fwrite(data, 1, size, file);
}

std::size_t write_gathered(const WriteSlice* slices, std::size_t count, std::FILE* file) {
    // No gathered write for files here: the slices are packed into one buffer on the stack and
    // written with one call per buffer; a slice larger than the buffer goes on its own.
    char buffer[32768];
    std::size_t used = 0;
    std::size_t done = 0;
    auto put = [&](const char* data, std::size_t size) {
        const std::size_t n = std::fwrite(data, 1, size, file);
        done += n;
        return n == size;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const WriteSlice& slice = slices[i];
        if (used + slice.size > sizeof buffer) {
            if (used > 0 && !put(buffer, used)) return done;
            used = 0;
        }
        if (slice.size > sizeof buffer) {
            if (!put(slice.data, slice.size)) return done;
            continue;
        }
        std::memcpy(buffer + used, slice.data, slice.size);
        used += slice.size;
    }
    if (used > 0) put(buffer, used);
    return done;
}

// The crash drain's descriptors are system handles (32 bits wide on every Windows, as
// documented for interoperability), so that it needs nothing of the C run-time and its locks.
namespace {
HANDLE handle_of(int descriptor) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor));
}
}  // namespace

int stream_descriptor(std::FILE* file) {
    return static_cast<int>(reinterpret_cast<intptr_t>(os_handle_of(file)));
}

std::size_t raw_write(int descriptor, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(handle_of(descriptor), data + done, piece, &wrote, nullptr) || wrote == 0)
            break;
        done += wrote;
    }
    return done;
}

bool descriptor_size(int descriptor, uint64_t& size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_of(descriptor), &value)) return false;
    size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

int raw_open_append(const char* path) {
    HANDLE handle =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

void raw_close(int descriptor) { CloseHandle(handle_of(descriptor)); }

uint64_t monotonic_ms() { return GetTickCount64(); }

// Large pages need a privilege that programs seldom hold: no advice.
void advise_huge_pages(void*, size_t) {}

void add_fork_handlers(void (*)(), void (*)(), void (*)()) {}

const char* path_separators() { return "/\\"; }

}  // namespace utils::platform
