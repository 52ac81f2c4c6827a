// The POSIX implementation of the platform layer.

#include "utils/platform/platform.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/locale/utf.hpp>

namespace utils::platform {

static_assert(sizeof(off_t) >= 8, "64-bit file offsets: build with -D_FILE_OFFSET_BITS=64");

namespace {

const char* sgr_for(int attribute) {
    switch (attribute) {
    case attr_info: return "\x1b[1;97m";
    case attr_warning: return "\x1b[1;93m";
    case attr_critical: return "\x1b[1;91m";
    case attr_plain:
    case attr_reset:
    default: return "\x1b[0m";
    }
}

// Character set name from the locale text, e.g. "de_DE.ISO-8859-1@euro" -> "ISO-8859-1".
std::string charset_of_locale(const std::string& name) {
    if (name.empty() || name == "C" || name == "POSIX") return "UTF-8";
    auto dot = name.find('.');
    if (dot == std::string::npos) {
        // No codeset named: glibc's default for a bare language is ISO-8859-1.
        return "ISO-8859-1";
    }
    std::string set = name.substr(dot + 1);
    auto at = set.find('@');
    if (at != std::string::npos) set.erase(at);
    std::string lower;
    for (char c : set) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "utf8" || lower == "utf-8") return "UTF-8";
    if (lower == "iso88591") return "ISO-8859-1";
    if (lower == "iso885915") return "ISO-8859-15";
    return set;
}

bool iconv_convert(const char* to, const char* from, const std::string& in, std::string& out) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::unique_ptr<void, int (*)(iconv_t)> hold(cd, iconv_close);
    std::string buffer(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = &buffer[0];
    size_t dst_left = buffer.size();
    while (src_left > 0) {
        if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
            if (errno == E2BIG) {
                size_t used = buffer.size() - dst_left;
                buffer.resize(buffer.size() * 2);
                dst = &buffer[used];
                dst_left = buffer.size() - used;
                continue;
            }
            return false;  // EILSEQ or EINVAL: invalid or incomplete sequence
        }
    }
    buffer.resize(buffer.size() - dst_left);
    out.swap(buffer);
    return true;
}

}  // namespace

bool stderr_has_console() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

void set_console_attribute(int attribute) {
    if (!stderr_has_console()) return;
    std::fputs(sgr_for(attribute), stderr);
}

void lock_stderr() { flockfile(stderr); }
void unlock_stderr() { funlockfile(stderr); }

bool set_close_on_exec(std::FILE* file) {
    int fd = fileno(file);
    if (fd < 0) return false;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool flush_to_storage(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return fsync(fileno(file)) == 0;
}

namespace {

// Takes the shared lock of the writers of the file behind `fd` (flock: a lock of the open file
// description, whatever its access mode, so that two streams of one process count as two
// writers). With `truncate`, empties the file while holding the lock exclusively, that is while
// no other stream holds it, and only while it is still the file at `path` (`opened`): one that
// its writers have moved away since it was opened here is another writer's text. Turning the
// exclusive lock into the shared one is not atomic, but an opener in between only empties a file
// to which this one has not written yet. A file system without locks counts as having no other
// writer. 0, EAGAIN when the file has left the name (open it again), or the error number.
int lock_as_writer(int fd, bool truncate, const std::string& path, const struct stat& opened) {
    const bool sole = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (sole && truncate) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
            now.st_ino != opened.st_ino) {
            return EAGAIN;
        }
        if (ftruncate(fd, 0) != 0) return errno;
    }
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    return 0;
}

// One attempt of open_regular_file; `moved` when the file left its name before it was locked.
std::FILE* open_one(const std::string& path, unsigned flags, bool& moved) {
    moved = false;
    const bool write = (flags & open_write) != 0;
    int mode = (write ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (write && (flags & open_create) != 0) mode |= O_CREAT;
    if (write && (flags & open_exclusive) != 0) mode |= O_EXCL;
    if (write && (flags & open_append) != 0) mode |= O_APPEND;
    // O_NONBLOCK keeps a planted FIFO or device from blocking the open; only a regular file is
    // accepted, and it is truncated only once it is known to be one.
    const int fd = ::open(path.c_str(), mode, 0666);
    if (fd < 0) return nullptr;
    auto fail = [fd](int error) -> std::FILE* {
        ::close(fd);
        errno = error;
        return nullptr;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if ((flags & open_single_link) != 0 && st.st_nlink > 1) return fail(EMLINK);
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(errno);
    const bool truncate = write && (flags & open_truncate) != 0;
    if ((flags & open_writer_lock) != 0) {
        const int error = lock_as_writer(fd, truncate, path, st);
        moved = error == EAGAIN;
        if (error != 0) return fail(error);
    } else if (truncate && ftruncate(fd, 0) != 0) {
        return fail(errno);
    }
    const char* stream_mode = !write ? "rb" : (flags & open_append) != 0 ? "ab" : "wb";
    std::FILE* file = fdopen(fd, stream_mode);
    if (file == nullptr) return fail(errno);
    return file;
}

}  // namespace

std::FILE* open_regular_file(const std::string& path, unsigned flags) {
    // A file that left its name between the open and the writers' lock is opened again.
    bool moved = false;
    for (int attempt = 0;; ++attempt) {
        std::FILE* file = open_one(path, flags, moved);
        if (file != nullptr || !moved || attempt == 3) return file;
    }
}

int create_new_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

int rename_no_replace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // The second name is made exclusively; then the first is removed.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0 || errno == ENOENT) return 0;
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
    // A file system without hard links: a check, then the rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool seek_stream(std::FILE* file, int64_t offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

int64_t stream_position(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool file_status(const std::string& path, FileStatus& status) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    status.regular = S_ISREG(info.st_mode);
    status.directory = S_ISDIR(info.st_mode);
    status.size = static_cast<uint64_t>(info.st_size);
    status.last_write = static_cast<int64_t>(info.st_mtime);
    return true;
}

bool has_sysfs() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

bool file_size(std::FILE* file, uint64_t& size) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool truncate_file(std::FILE* file, uint64_t size) {
    if (std::fflush(file) != 0) return false;
    return ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

bool copy_permissions(std::FILE* from, std::FILE* to) {
    struct stat st {};
    if (fstat(fileno(from), &st) != 0) return false;
    return fchmod(fileno(to), st.st_mode & 07777) == 0;
}

bool entry_status(const std::string& path, EntryStatus& status) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    status.regular = S_ISREG(st.st_mode);
    status.size = status.regular ? static_cast<uint64_t>(st.st_size) : 0;
    status.written = static_cast<int64_t>(st.st_mtime);
    return true;
}

std::string module_path() {
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&module_path), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
        path = info.dli_fname;
    }
    // dladdr names the main program by its argv[0] form (or not at all); ask the kernel then.
    if (path.empty() || path.find('/') == std::string::npos) {
        boost::system::error_code ec;
        auto exe = boost::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) path = exe.string();
    }
    boost::system::error_code ec;
    auto absolute = boost::filesystem::absolute(path);
    auto canonical = boost::filesystem::canonical(absolute, ec);
    return ec ? absolute.string() : canonical.string();
}

const std::string& ansi_charset() {
    static const std::string charset = [] {
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(var);
            if (value != nullptr && *value != '\0') return charset_of_locale(value);
        }
        return std::string("UTF-8");
    }();
    return charset;
}

bool ansi_to_utf8(const std::string& in, std::string& out) {
    if (ansi_charset() == "UTF-8") {
        // glibc's UTF-8 decoder takes code points past U+10FFFF; check the text strictly.
        using traits = boost::locale::utf::utf_traits<char>;
        for (auto it = in.begin(); it != in.end();) {
            const boost::locale::utf::code_point c = traits::decode(it, in.end());
            if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
                out.clear();
                return false;
            }
        }
        out = in;
        return true;
    }
    return iconv_convert("UTF-8", ansi_charset().c_str(), in, out);
}

bool utf8_to_ansi(const std::string& in, std::string& out) {
    return iconv_convert(ansi_charset().c_str(), "UTF-8", in, out);
}

void set_current_thread_name(const char* name) {
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

std::error_code set_current_thread_priority(int level) {
    sched_param param{};
    param.sched_priority = 0;
    int policy = level == 1 ? SCHED_IDLE : SCHED_OTHER;
    int rc = pthread_setschedparam(pthread_self(), policy, &param);
    if (rc != 0) return {rc, std::generic_category()};
    if (level == 0) {
        // Nice values are per thread on Linux.
        errno = 0;
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()), 0) != 0 && errno != 0)
            return {errno, std::generic_category()};
    }
    return {};
}

int file_descriptor(std::FILE* file) { return fileno(file); }

long current_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

bool debugger_attached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0) {
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
        }
    }
    return false;
}

void debug_break() { raise(SIGTRAP); }

void terminate_process(int code) { _exit(code); }

namespace {
bool fits_time_t(int64_t seconds) {
    return static_cast<int64_t>(static_cast<time_t>(seconds)) == seconds;
}
}  // namespace

bool local_time(int64_t seconds, std::tm& out) {
    if (!fits_time_t(seconds)) return false;
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
}

namespace {

// The "TZ=" entry of the environment. This thread's last answer stands while the environment
// array is the same and the entry is still where it was (setenv and unsetenv of TZ replace or
// move it), or, without TZ, while the array still ends where it did (an added variable
// lengthens it): cheaper than getenv, which compares the names of the whole environment.
const char* tz_entry() {
    struct Seen {
        char** env;
        const char* entry;  // the entry found, or the last one of the array
        size_t index;       // where the entry was, or where the array ended
        bool found;
        bool valid;
    };
    thread_local Seen seen{};
    char** const env = environ;
    if (seen.valid && env == seen.env) {
        if (env == nullptr) return nullptr;
        if (seen.found && env[seen.index] == seen.entry) return seen.entry;
        if (!seen.found && env[seen.index] == nullptr &&
            (seen.index == 0 || env[seen.index - 1] == seen.entry))
            return nullptr;
    }
    seen = Seen{env, nullptr, 0, false, true};
    if (env == nullptr) return nullptr;
    size_t i = 0;
    for (; env[i] != nullptr; ++i) {
        if (std::strncmp(env[i], "TZ=", 3) == 0) {
            seen.entry = env[i];
            seen.index = i;
            seen.found = true;
            return env[i];
        }
    }
    seen.index = i;
    seen.entry = i > 0 ? env[i - 1] : nullptr;
    return nullptr;
}

}  // namespace

LocalZone local_zone() {
    // localtime_r converts with the zone the last tzset loaded (it does not read TZ itself);
    // glibc keeps one copy of each zone name, so the names compare by address. TZ counts by its
    // text: a program may rewrite the string it handed to putenv in place.
    LocalZone zone;
    const char* tz = tz_entry();
    zone_text_digest(tz, zone.word[0], zone.word[5]);
    zone.word[1] = reinterpret_cast<uintptr_t>(tzname[0]);
    zone.word[2] = reinterpret_cast<uintptr_t>(tzname[1]);
    zone.word[3] = static_cast<uintptr_t>(timezone);
    zone.word[4] = static_cast<uintptr_t>(daylight);
    return zone;
}

bool utc_time(int64_t seconds, std::tm& out) {
    if (fits_time_t(seconds)) {
        time_t t = static_cast<time_t>(seconds);
        return gmtime_r(&t, &out) != nullptr;
    }
    // A 32-bit time_t: the calendar arithmetic of Boost.DateTime covers the whole range.
    try {
        static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        out = boost::posix_time::to_tm(epoch + boost::posix_time::hours(seconds / 3600) +
                                       boost::posix_time::seconds(seconds % 3600));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int64_t make_local_time(std::tm& tm, bool& ok) {
    errno = 0;
    time_t t = mktime(&tm);
    ok = !(t == static_cast<time_t>(-1) && errno != 0);
    return static_cast<int64_t>(t);
}

int64_t make_utc_time(std::tm& tm, bool& ok) {
    errno = 0;
    time_t t = timegm(&tm);
    ok = !(t == static_cast<time_t>(-1) && errno != 0);
    return static_cast<int64_t>(t);
}

std::string error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text (possibly not in buffer).
    return strerror_r(error_number, buffer, sizeof buffer);
}

std::string utf8_to_ansi_replacing(const std::string& in, char replacement) {
    iconv_t cd = iconv_open(ansi_charset().c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter for the set: keep what every set shares, ASCII.
        std::string ascii(in);
        for (char& c : ascii) {
            if (static_cast<unsigned char>(c) >= 0x80) c = replacement;
        }
        return ascii;
    }
    std::unique_ptr<void, int (*)(iconv_t)> hold(cd, iconv_close);
    std::string buffer(in.size() + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    size_t used = 0;
    // The input goes in windows: after an error the C library may rescan the input it was
    // given, which must not grow with the size of the text.
    constexpr size_t window = 256;
    while (src_left > 0) {
        const bool last_window = src_left <= window;
        const size_t given = last_window ? src_left : window;
        size_t given_left = given;
        char* dst = &buffer[used];
        size_t dst_left = buffer.size() - used;
        const size_t rc = iconv(cd, &src, &given_left, &dst, &dst_left);
        const int error = errno;
        used = buffer.size() - dst_left;
        const size_t consumed = given - given_left;
        src_left -= consumed;
        if (rc != static_cast<size_t>(-1)) continue;
        if (error == E2BIG) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A character cut by the end of the window is completed by the next one.
        if (error == EINVAL && !last_window && consumed > 0) continue;
        // EILSEQ or EINVAL: a character the set lacks, or a broken sequence. Skip one whole
        // character when its lead byte says how long it is, else one byte.
        const auto lead = static_cast<unsigned char>(*src);
        size_t skip = lead >= 0xF0 && lead <= 0xF4   ? 4
                      : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xC2 && lead <= 0xDF ? 2
                                                     : 1;
        for (size_t i = 1; i < skip; ++i) {
            if (i >= src_left || (static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) {
                skip = 1;
                break;
            }
        }
        if (used == buffer.size()) buffer.resize(buffer.size() * 2);
        buffer[used++] = replacement;
        src += skip;
        src_left -= skip;
    }
    // Flush any shift state of a stateful character set.
    for (;;) {
        char* dst = &buffer[used];
        size_t dst_left = buffer.size() - used;
        const size_t rc = iconv(cd, nullptr, nullptr, &dst, &dst_left);
        used = buffer.size() - dst_left;
        if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(used);
    return buffer;
}

std::size_t write_unlocked(const void* data, std::size_t size, std::FILE* file) {
    // The stream is unbuffered: straight to its descriptor, one write(2) and no stdio work.
    const int fd = fileno(file);
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t write_gathered(const WriteSlice* slices, std::size_t count, std::FILE* file) {
    constexpr std::size_t most = 1024;  // IOV_MAX on Linux
    const int fd = fileno(file);
    iovec vectors[most];
    std::size_t done = 0;
    std::size_t next = 0;
    // `skip`: bytes of slices[next] a short write already took.
    std::size_t skip = 0;
    while (next < count) {
        std::size_t n = 0;
        for (std::size_t i = next; i < count && n < most; ++i, ++n) {
            const std::size_t offset = i == next ? skip : 0;
            vectors[n].iov_base = const_cast<char*>(slices[i].data + offset);
            vectors[n].iov_len = slices[i].size - offset;
        }
        const ssize_t wrote = ::writev(fd, vectors, static_cast<int>(n));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
        auto left = static_cast<std::size_t>(wrote);
        while (next < count && left >= slices[next].size - skip) {
            left -= slices[next].size - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return done;
}

int stream_descriptor(std::FILE* file) { return fileno(file); }

std::size_t raw_write(int descriptor, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(descriptor, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool descriptor_size(int descriptor, uint64_t& size) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

int raw_open_append(const char* path) {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

void raw_close(int descriptor) { ::close(descriptor); }

uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void advise_huge_pages(void* address, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge = uintptr_t{1} << 21;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(address) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + bytes) & ~(huge - 1);
    if (end > start) {
        static_cast<void>(::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE));
    }
#else
    static_cast<void>(address);
    static_cast<void>(bytes);
#endif
}

void add_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

const char* path_separators() { return "/"; }

std::vector<std::string> system_drive_roots() {
    std::vector<std::string> roots{"/"};
    const char* drive = std::getenv("SystemDrive");
    if (drive != nullptr && *drive != '\0') roots.emplace_back(drive);
    return roots;
}

std::string top_level_parent() { return "/"; }

std::vector<std::string> extra_system_paths() {
    std::vector<std::string> paths;
    for (const char* dir : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                            "/proc", "/sbin", "/sys", "/usr"}) {
        boost::system::error_code ec;
        boost::filesystem::path canonical = boost::filesystem::canonical(dir, ec);
        if (!ec) paths.push_back(canonical.generic_string());
    }
    return paths;
}

std::string guard_path_case(const std::string& path) { return path; }

}  // namespace utils::platform
