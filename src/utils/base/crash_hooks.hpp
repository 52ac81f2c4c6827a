#pragma once

// What the crash handler calls in a dying process, registered by the parts above it that hold
// log lines it must not lose or that forward its report. Every hook runs in a signal handler
// (or an unhandled-exception filter) while other threads may be stopped anywhere: it must be
// async-signal-safe, allocate nothing and take no lock that another thread may hold.

#include <atomic>
#include <cstddef>

namespace utils::detail {

// Writes every committed line still queued for the log file, in a bounded time.
using CrashDrain = void (*)();
// Hands the text of a crash report (`length` bytes, no zero needed) to a forwarder.
using CrashReportSink = void (*)(void* context, const char* text, size_t length);

// Gives the calling thread what the crash handler needs to report on it (an alternate signal
// stack), when a handler is installed.
using ThreadPreparer = void (*)();

// Sets the preparer, or none with null; returns the one set before.
ThreadPreparer set_thread_preparer(ThreadPreparer preparer);
// Runs the preparer on the calling thread, if one is set. Threads that the library starts call
// it first.
void prepare_thread_for_crashes();

// Marks the process as dying: the crash handler sets it once, before it writes its report.
void set_crash_in_progress();
// Whether a crash report is being written. One relaxed load.
inline bool crash_in_progress();
// Parks the calling thread for good while a crash report is being written, so that its log
// writes do not mix into the report; returns at once otherwise. Writers call it before they
// write.
inline void park_if_crashing();
// Waits forever; the thread that writes the report ends the process.
[[noreturn]] void park_crashing_thread();

// Sets the drain, or none with null; returns the one set before.
CrashDrain set_crash_drain(CrashDrain drain);
// The drain set, or null.
CrashDrain crash_drain();

// Registers a report sink with its context in one of a fixed number of slots (8); false when
// every slot is taken. The same pair twice takes two slots.
bool add_crash_report_sink(CrashReportSink sink, void* context);
// Removes one registration of the pair; nothing when it is not registered. A call of the sink
// under way in a crash handler on another thread ends before this returns.
void remove_crash_report_sink(CrashReportSink sink, void* context);
// Calls every registered sink with the text, in slot order. Async-signal-safe.
void call_crash_report_sinks(const char* text, size_t length);

extern std::atomic<bool> g_crash_in_progress;

inline bool crash_in_progress() { return g_crash_in_progress.load(std::memory_order_relaxed); }

inline void park_if_crashing() {
    if (crash_in_progress()) park_crashing_thread();
}

}  // namespace utils::detail
