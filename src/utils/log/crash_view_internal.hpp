#pragma once

// What the crash handler needs of the logger, in static storage that a dying process reads
// without a lock: the log file's descriptor and path, the crash directory, the stem of crash
// file names, and the backlog. The logger publishes it under the global log lock whenever one
// of them changes (created, file opened, closed, rotated, moved, destroyed).

#include <cstddef>

namespace utils {
class LogBacklog;
}  // namespace utils

namespace utils::detail {

constexpr size_t crash_view_path_size = 4096;

struct CrashView {
    // A logger is published; without one there are no crash files to write.
    bool active = false;
    // The open log file, or -1.
    int log_fd = -1;
    // "<log_dir>/<log_filename>", or "" for a logger without a log file.
    char log_path[crash_view_path_size] = {};
    char crash_dir[crash_view_path_size] = {};
    // The name part of crash file names ("%s/_crash%02i_%s"), as the library names them.
    char stem[256] = {};
    // The backlog of a logger without a log file, else null.
    const LogBacklog* backlog = nullptr;
};

// The view last published. Async-signal-safe; the fields may be those of a publication under
// way on another thread, never a mix of two earlier ones.
const CrashView& crash_view();

// Publishes `view` as the view of `owner`. Call with the global log lock held.
void publish_crash_view(const void* owner, const CrashView& view);
// Withdraws the view of `owner`, if it is the one published. Call with the global log lock held.
void withdraw_crash_view(const void* owner);

// Called after every publication, under the global log lock: the crash handler refreshes what
// it prepared (null for none). Returns the observer set before.
using CrashViewObserver = void (*)();
CrashViewObserver set_crash_view_observer(CrashViewObserver observer);

// Copies `text` into `out` (zero-terminated); false when it does not fit, `out` then empty.
bool copy_crash_text(char* out, size_t size, const char* text, size_t length);

}  // namespace utils::detail
