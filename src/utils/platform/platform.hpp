#pragma once

// The few operations the library needs from the operating system. posix.cpp and windows.cpp
// implement them; nothing else in the library knows which platform it runs on.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace utils::platform {

// Console text attributes of the log front end: 7 grey, 15 bright white, 14 yellow,
// 12 bright red, 263 back to default.
constexpr int attr_plain = 7;
constexpr int attr_info = 15;
constexpr int attr_warning = 14;
constexpr int attr_critical = 12;
constexpr int attr_reset = 263;

// True when stderr is a console that takes colours (a terminal, NO_COLOR unset or empty).
bool stderr_has_console();
// Sets the console text attribute of stderr (an escape sequence; nothing without a console).
// Call with the stderr lock held.
void set_console_attribute(int attribute);

// The C run-time's lock of the stderr stream.
void lock_stderr();
void unlock_stderr();

// Scoped holder of the stderr lock.
class StderrLock {
public:
    StderrLock() { lock_stderr(); }
    ~StderrLock() { unlock_stderr(); }
    StderrLock(const StderrLock&) = delete;
    StderrLock& operator=(const StderrLock&) = delete;
};

// Keeps the stream's descriptor from being inherited by child processes. False on failure.
bool set_close_on_exec(std::FILE* file);
// The descriptor of the stream (the C run-time's on Windows), for writes from a dying process.
int file_descriptor(std::FILE* file);
// Flushes the stream and forces its data to storage. False on failure (errno set).
bool flush_to_storage(std::FILE* file);
// Creates `path` as a new empty file; fails when any entry of that name exists, a dangling
// link included. 0 on success, else the error number (EEXIST when the name is taken).
int create_new_file(const std::string& path);

// Renames the file `from` to `to` unless an entry of that name exists, never replacing one:
// atomically where the system can (renameat2 with RENAME_NOREPLACE on Linux, else a second
// name made with link and the first removed; MoveFileEx without replacing on Windows). 0 on
// success, else the error number: EEXIST when `to` is taken, EXDEV across devices.
int rename_no_replace(const std::string& from, const std::string& to);

// 64-bit positions of a stream, whatever the size of the C library's long. Moves `file` to
// `offset` bytes from `origin` (SEEK_SET, SEEK_CUR or SEEK_END); false on failure (errno set).
bool seek_stream(std::FILE* file, int64_t offset, int origin);
// The position of `file` in bytes; -1 on failure (errno set).
int64_t stream_position(std::FILE* file);

// What one file-status query of a path tells, symbolic links followed.
struct FileStatus {
    bool regular = false;
    bool directory = false;
    uint64_t size = 0;       // bytes
    int64_t last_write = 0;  // seconds since 1970-01-01 UTC
};
// Queries the status of `path` (the system's stat). False on failure (errno set).
bool file_status(const std::string& path, FileStatus& status);

// True where the kernel exports the sysfs tree of devices (Linux).
bool has_sysfs();

// Flags of open_regular_file.
enum OpenFlags : unsigned {
    open_read = 0,
    open_write = 1u << 0,        // for writing, else for reading
    open_create = 1u << 1,       // a missing file is created (mode 0666 less the umask)
    open_exclusive = 1u << 2,    // with open_create: any existing name fails (EEXIST)
    open_truncate = 1u << 3,     // an existing file is emptied once it is known to be regular
    open_append = 1u << 4,       // every write goes to the end of the file as it is then
    open_single_link = 1u << 5,  // a file with more than one name (a hard link) fails (EMLINK)
    open_text = 1u << 6,         // line ends converted where the platform has a text mode, as
                                 // fopen's "w" (Windows: CR LF); the same bytes on POSIX
    open_writer_lock = 1u << 7,  // holds a shared lock of the file's writers while it is open
                                 // (advisory: other programs' writes are not hindered); with
                                 // open_truncate the file is emptied only when no other stream
                                 // opened so holds it, so another writer's file is continued
};
// Opens the regular file `path` as a binary stream whose descriptor is not inherited. A
// symbolic link at the last component is not followed (ELOOP), and a FIFO or device never
// blocks the open: anything but a regular file fails (EINVAL, or ENXIO for a FIFO that no one
// reads). Null on failure (errno set).
std::FILE* open_regular_file(const std::string& path, unsigned flags);
// The size of the open file as the system has it (not the stream's position). False on failure.
bool file_size(std::FILE* file, uint64_t& size);
// Flushes the stream and cuts its file to `size` bytes. False on failure (errno set).
bool truncate_file(std::FILE* file, uint64_t size);
// Gives the file of `to` the permissions of the file of `from` (on Windows the read-only
// attribute). False on failure (errno set).
bool copy_permissions(std::FILE* from, std::FILE* to);

// A directory entry itself, a symbolic link not followed.
struct EntryStatus {
    bool regular = false;  // a regular file (not a directory, link, FIFO, device, ...)
    uint64_t size = 0;     // bytes, for a regular file
    int64_t written = 0;   // last-write time, seconds since 1970 UTC
};
// False on failure (errno set).
bool entry_status(const std::string& path, EntryStatus& status);

// Absolute path of the module (shared library or program) that holds the library code.
std::string module_path();

// Name of the "ANSI code page": the character set of the user's locale as the environment
// names it (LC_ALL, else LC_CTYPE, else LANG); the C/POSIX locale counts as UTF-8.
// Determined once per process.
const std::string& ansi_charset();
// Converts between the ANSI character set and UTF-8. False on an invalid or unconvertible
// sequence, `out` then holds nothing useful.
bool ansi_to_utf8(const std::string& in, std::string& out);
bool utf8_to_ansi(const std::string& in, std::string& out);

// Names the calling thread for debuggers (cut to what the system allows).
void set_current_thread_name(const char* name);
// Level 0: normal scheduling; level 1: idle class. On refusal returns the system error.
std::error_code set_current_thread_priority(int level);
// The system's id of the calling thread.
long current_thread_id();

// True when a debugger is attached to the process.
bool debugger_attached();
// Stops in an attached debugger.
void debug_break();
// Ends the process at once with `code`: no atexit handlers, no stdio flush.
[[noreturn]] void terminate_process(int code);

// Calendar conversions on 64-bit seconds. False when the C library cannot convert.
bool local_time(int64_t seconds, std::tm& out);
// What local_time depends on besides the time: the text of the TZ variable (not where it
// lives: a string handed to putenv may be rewritten in place) and the zone the C library loaded
// (its names, offset and daylight flag). While the value stays equal, local_time converts every
// time as before; setting TZ, or a new zone loaded by tzset, changes it. Cheap enough to read
// for every log line.
struct LocalZone {
    uintptr_t word[7] = {};
};
// A 64-bit digest of the zone text `text` (null for none, which differs from "") and its length,
// spread over `a` and `b` whatever the width of a word. Eight bytes a step: it runs for every log
// line.
inline void zone_text_digest(const char* text, uintptr_t& a, uintptr_t& b) {
    if (text == nullptr) {
        a = b = 0;
        return;
    }
    const size_t length = std::strlen(text);
    uint64_t h = 0x9e3779b97f4a7c15u ^ length;
    for (size_t at = 0; at < length; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text + at, length - at < 8 ? length - at : 8);
        h = (h ^ word) * 0xff51afd7ed558ccdu;
        h ^= h >> 32;
    }
    a = static_cast<uintptr_t>(h) | 1u;  // never 0: present
    b = static_cast<uintptr_t>(h >> 32) ^ static_cast<uintptr_t>(length);
}
inline bool operator==(const LocalZone& a, const LocalZone& b) {
    for (size_t i = 0; i < sizeof a.word / sizeof a.word[0]; ++i) {
        if (a.word[i] != b.word[i]) return false;
    }
    return true;
}
LocalZone local_zone();
bool utc_time(int64_t seconds, std::tm& out);
// -1 with `ok` false when the C library cannot convert.
int64_t make_local_time(std::tm& tm, bool& ok);
int64_t make_utc_time(std::tm& tm, bool& ok);

// The text of a system error number, as "reason".
std::string error_text(int error_number);

// UTF-8 to the ANSI character set, never failing: each character the set lacks, and each byte
// of an invalid sequence, becomes `replacement` (the code page's default character).
std::string utf8_to_ansi_replacing(const std::string& in, char replacement);

// Writes `size` bytes to an unbuffered stream at once, without taking its lock; the caller
// serialises the stream. Returns the bytes written.
std::size_t write_unlocked(const void* data, std::size_t size, std::FILE* file);

// One piece of a gathered write.
struct WriteSlice {
    const char* data;
    std::size_t size;
};
// Writes the slices, in order, to an unbuffered stream's file in as few system calls as the
// platform allows (writev of up to 1024 slices each on POSIX), without taking the stream's
// lock; the caller serialises the stream. Returns the bytes written.
std::size_t write_gathered(const WriteSlice* slices, std::size_t count, std::FILE* file);

// What a crash drain may call: each of these is async-signal-safe, allocates nothing and takes
// no lock (on Windows they are system calls on handles, none of the C run-time's). A descriptor
// here is a file descriptor on POSIX and a system handle on Windows; -1 is none.
// The descriptor of an open stream's file.
int stream_descriptor(std::FILE* file);
// Writes `size` bytes to `descriptor` (write(2); WriteFile), going on after short writes.
// Returns the bytes written.
std::size_t raw_write(int descriptor, const char* data, std::size_t size);
// The size of the descriptor's file (fstat). False on failure.
bool descriptor_size(int descriptor, uint64_t& size);
// Opens `path` for appending, creating it when missing, not inherited. -1 on failure.
int raw_open_append(const char* path);
// Closes a descriptor of raw_open_append.
void raw_close(int descriptor);
// Milliseconds of a monotonic clock.
uint64_t monotonic_ms();

// Asks the system to back the whole 2 MiB pages inside [address, address + bytes) with huge
// pages (fewer TLB misses for a large table read at random). A hint: nothing where the system
// has no such advice, and no error.
void advise_huge_pages(void* address, size_t bytes);

// Runs `prepare` in the forking thread before every fork(), `parent` and `child` after it
// (pthread_atfork). Nothing where processes do not fork (Windows).
void add_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)());

// The characters that end a directory name in a path ("/", or "/\\" where a backslash
// separates too).
const char* path_separators();

// The removal guard's view of the system.
// The roots never to be removed: on POSIX "/" and, when SystemDrive is set and not empty, its
// value as written; on Windows SystemDrive + "\\", or "C:\\" without it.
std::vector<std::string> system_drive_roots();
// The directory each of whose sub-directories is refused itself (what lies below them is not):
// "/" on POSIX, none ("") on Windows.
std::string top_level_parent();
// Protected directories beyond SystemRoot, ProgramFiles, ProgramFiles(x86) and ProgramW6432,
// as canonical generic paths; only those that exist.
std::vector<std::string> extra_system_paths();
// The form in which the guard compares a path: lower-cased where file names are
// case-insensitive, unchanged elsewhere.
std::string guard_path_case(const std::string& path);

}  // namespace utils::platform
