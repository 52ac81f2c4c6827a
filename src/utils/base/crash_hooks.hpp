#pragma once

// What the crash handler calls in a dying process, registered by the parts above it that hold
// log lines it must not lose or that forward its report. Every hook runs in a signal handler
// (or an unhandled-exception filter) while other threads may be stopped anywhere: it must be
// async-signal-safe, allocate nothing and take no lock that another thread may hold.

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

// Sets the drain, or none with null; returns the one set before.
CrashDrain set_crash_drain(CrashDrain drain);
// The drain set, or null.
CrashDrain crash_drain();

// Registers a report sink with its context in one of a fixed number of slots (8); false when
// every slot is taken. The same pair twice takes two slots.
bool add_crash_report_sink(CrashReportSink sink, void* context);
// Removes one registration of the pair; nothing when it is not registered. The sink may still
// be running in a crash handler on another thread when this returns.
void remove_crash_report_sink(CrashReportSink sink, void* context);
// Calls every registered sink with the text, in slot order. Async-signal-safe.
void call_crash_report_sinks(const char* text, size_t length);

}  // namespace utils::detail
