#include "utils/crash/crash_report_internal.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "utils/backlog.hpp"
#include "utils/base/civil_date.hpp"
#include "utils/base/crash_hooks.hpp"
#include "utils/log/crash_view_internal.hpp"
#include "utils/platform/minidump.hpp"

namespace utils::detail {

namespace {

using platform::CrashText;
using platform::FatalEvent;

// A report that takes longer than this ends the process with the event's default outcome.
constexpr unsigned report_timeout_seconds = 10;
constexpr int64_t largest_number = 2147483647;
constexpr int max_claim_attempts = 1000;

std::atomic<long> g_utc_offset{0};
// The thread that writes the report; 0 before a crash.
std::atomic<long> g_owner{0};

// Only the thread that owns the crash uses these.
char g_report[256 * 1024];
char g_thread_name[64];
char g_log_name[crash_view_path_size + 300];
char g_dump_name[crash_view_path_size + 300];

void scan_entry(void* context, const char* name) {
    auto* highest = static_cast<int64_t*>(context);
    const int64_t number = crash_number_of(name);
    if (number > *highest) *highest = number;
}

void make_name(char* out, size_t size, const CrashView& view, int64_t number,
               const char* extension) {
    CrashText text(out, size - 1);
    text.put(view.crash_dir).put("/_crash").dec(number, 2).put('_').put(view.stem).put(extension);
    out[text.size()] = '\0';
}

// Claims one number for both files by creating them exclusively, above every number the
// directory holds. The descriptors, or -1 when nothing could be claimed.
void claim_crash_files(const CrashView& view, int& log_fd, int& dump_fd) {
    log_fd = -1;
    dump_fd = -1;
    int64_t highest = -1;
    platform::crash_list_directory(view.crash_dir, scan_entry, &highest);
    int64_t number = highest < largest_number ? highest + 1 : 0;
    for (int attempt = 0; attempt < max_claim_attempts; ++attempt, ++number) {
        if (number > largest_number) number = 0;
        make_name(g_log_name, sizeof g_log_name, view, number, ".log");
        log_fd = platform::crash_create_file(g_log_name);
        if (log_fd < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        make_name(g_dump_name, sizeof g_dump_name, view, number, ".dmp");
        dump_fd = platform::crash_create_file(g_dump_name);
        if (dump_fd >= 0 || errno != EEXIST) return;
        // A dump of that number lies there already: both files take the next one.
        platform::crash_close(log_fd);
        platform::crash_remove_file(g_log_name);
        log_fd = -1;
    }
}

void write_backlog(int fd, const LogBacklog& backlog) {
    const char* older = nullptr;
    const char* newer = nullptr;
    size_t older_size = 0;
    size_t newer_size = 0;
    backlog.parts(older, older_size, newer, newer_size);
    platform::crash_write(fd, older, older_size);
    platform::crash_write(fd, newer, newer_size);
}

}  // namespace

void set_crash_utc_offset(long seconds) { g_utc_offset.store(seconds); }

void put_crash_stamp(CrashText& out, int64_t ms, long offset) {
    int64_t seconds = (ms >= 0 ? ms / 1000 : (ms - 999) / 1000) + offset;
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t in_day = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    out.dec(date.year, 4).dec(date.month, 2).dec(date.day, 2).put(' ');
    out.dec(in_day / 3600, 2).put(':').dec(in_day / 60 % 60, 2).put(':').dec(in_day % 60, 2);
    out.put(' ');
}

void put_crash_headline(CrashText& out, const FatalEvent& event, const char* thread_name,
                        int64_t ms, long offset) {
    put_crash_stamp(out, ms, offset);
    out.put("CRITICAL: crash: ").put(event.name);
    if (event.kind == FatalEvent::terminate) {
        if (event.exception_type != nullptr) {
            out.put(" with an uncaught exception of type ").put(event.exception_type);
            if (event.exception_what != nullptr) out.put(": ").put(event.exception_what);
        } else {
            out.put(" without an exception in flight");
        }
    } else {
        out.put(" (code ").dec(static_cast<int32_t>(event.code)).put(')');
        if (event.has_address) out.put(" at address ").hex(event.address);
        if (event.sent) {
            out.put(" sent by process ").dec(event.sender_pid).put(" (uid ").dec(event.sender_uid);
            out.put(')');
        }
    }
    out.put(", thread ").dec(event.thread_id);
    if (thread_name != nullptr && thread_name[0] != '\0') out.put(" \"").put(thread_name).put('"');
    out.put('\n');
}

int64_t crash_number_of(const char* name) {
    if (std::strncmp(name, "_crash", 6) != 0) return -1;
    const char* p = name + 6;
    int64_t number = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (number <= largest_number) number = number * 10 + (*p - '0');
    }
    if (digits < 2 || *p != '_' || number > largest_number) return -1;
    const size_t length = std::strlen(p);
    if (length < 5) return -1;
    const char* extension = p + length - 4;
    if (std::strcmp(extension, ".log") != 0 && std::strcmp(extension, ".dmp") != 0) return -1;
    return number;
}

void report_crash(const FatalEvent& event) {
    long expected = 0;
    if (!g_owner.compare_exchange_strong(expected, event.thread_id)) {
        // A fault inside the report: the default outcome at once.
        if (expected == event.thread_id) return;
        // Another thread reports and then ends the process (or its timer does).
        platform::crash_park();
    }
    set_crash_in_progress();
    platform::crash_arm_timer(report_timeout_seconds, event);

    platform::crash_thread_name(event.thread_id, g_thread_name, sizeof g_thread_name);
    CrashText report(g_report, sizeof g_report);
    put_crash_headline(report, event, g_thread_name, platform::crash_clock_ms(),
                       g_utc_offset.load());
    report.put("backtrace:\n");
    char* tail = g_report + report.size();
    const size_t frames =
        platform::write_crash_frames(event, tail, sizeof g_report - report.size());
    report.put(tail, frames);  // in place: the text stays where it is
    report.put("modules:\n");
    tail = g_report + report.size();
    const size_t modules = platform::write_crash_modules(tail, sizeof g_report - report.size());
    report.put(tail, modules);

    // Lines still queued for the log go to it first, while it is at its name, so that the
    // crash log below holds them before the report.
    if (const CrashDrain drain = crash_drain()) drain();
    const CrashView& view = crash_view();
    int log_fd = -1;
    int dump_fd = -1;
    if (view.active) claim_crash_files(view, log_fd, dump_fd);
    if (log_fd >= 0) {
        int out = log_fd;
        if (view.log_fd >= 0 && view.log_path[0] != '\0' &&
            platform::crash_rename(view.log_path, g_log_name)) {
            // The open log is the crash log now: everything logged stays before the report.
            platform::crash_close(log_fd);
            out = view.log_fd;
        } else if (view.backlog != nullptr) {
            write_backlog(out, *view.backlog);
        }
        platform::crash_write(out, report.data(), report.size());
        if (out == log_fd) platform::crash_close(log_fd);
    }
    platform::crash_write(platform::crash_stderr(), report.data(), report.size());
    call_crash_report_sinks(report.data(), report.size());
    if (dump_fd >= 0) {
        const bool written =
            platform::write_minidump(dump_fd, event.thread_id, event.info, event.context);
        platform::crash_close(dump_fd);
        if (!written) platform::crash_remove_file(g_dump_name);
    }
}

}  // namespace utils::detail
