/*
 * Routes fatal events to the crash report and prepares the UTC offset and module data for it
 * during normal running. Installation prepares both before it registers the handlers; later the
 * crash view observer renews the offset and, when modules have changed, their data. A thread that
 * sets up its signal stack after installation triggers the same module check.
 */
#include "utils/crash_handler.hpp"

#include <ctime>
#include <mutex>

#include "utils/base/crash_hooks.hpp"
#include "utils/crash/crash_report_internal.hpp"
#include "utils/log/crash_view_internal.hpp"
#include "utils/platform/crash_platform.hpp"
#include "utils/platform/minidump.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

std::mutex& install_mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: a crash during exit uses it
    return *mutex;
}

// Locked while install_crash_handler holds install_mutex, so code under this lock must not take
// install_mutex.
std::mutex& refresh_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

bool g_installed = false;

void prepare_thread() { platform::install_thread_signal_stack(); }

void on_fatal(const platform::FatalEvent& event) { detail::report_crash(event); }

// The local zone's offset from UTC now, as the log's stamps have it.
long utc_offset() {
    const auto now = static_cast<int64_t>(std::time(nullptr));
    std::tm local{};
    if (!platform::local_time(now, local)) return 0;
    bool ok = false;
    // The local fields are read back as UTC: in a zone two hours ahead, 12:00 UTC becomes 14:00
    // and the difference is 7200.
    const int64_t as_utc = platform::make_utc_time(local, ok);
    return ok ? static_cast<long>(as_utc - now) : 0;
}

void refresh_modules(bool force) {
    std::lock_guard<std::mutex> hold(refresh_mutex());
    if (!force && !platform::crash_modules_changed()) return;
    platform::prepare_crash_report();
    platform::prepare_minidump();
}

}  // namespace

namespace detail {

void refresh_crash_state() {
    set_crash_utc_offset(utc_offset());
    refresh_modules(false);
}

}  // namespace detail

bool install_crash_handler() {
    std::lock_guard<std::mutex> hold(install_mutex());
    // A repeated call skips the preparation but registers the handlers and hooks again.
    if (!g_installed) {
        detail::set_crash_utc_offset(utc_offset());
        refresh_modules(true);
    }
    const bool ok = platform::install_fatal_handlers(on_fatal);
    detail::set_thread_preparer(prepare_thread);
    detail::set_crash_view_observer(detail::refresh_crash_state);
    g_installed = true;
    return ok;
}

bool install_thread_signal_stack() {
    const bool ok = platform::install_thread_signal_stack();
    bool installed = false;
    {
        std::lock_guard<std::mutex> hold(install_mutex());
        installed = g_installed;
    }
    if (installed) refresh_modules(false);
    return ok;
}

}  // namespace utils
