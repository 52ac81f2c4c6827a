#include "utils/base/crash_hooks.hpp"

#include <atomic>
#include <thread>

#include "utils/platform/crash_platform.hpp"

namespace utils::detail {

namespace {

constexpr size_t sink_slots = 8;

// A slot is free while its sink is null. A writer claims it by its sink, then sets the context
// before publishing the slot as ready, so that the handler never pairs a sink with another's
// context.
struct SinkSlot {
    std::atomic<CrashReportSink> sink{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<bool> ready{false};
    // Calls of the sink under way; removal waits for them to end.
    std::atomic<int> calls{0};
};

// Plain static storage: constant-initialised, never destroyed, so that a crash during exit
// still finds them.
std::atomic<CrashDrain> g_drain{nullptr};
std::atomic<ThreadPreparer> g_preparer{nullptr};
SinkSlot g_sinks[sink_slots];

}  // namespace

std::atomic<bool> g_crash_in_progress{false};

void set_crash_in_progress() { g_crash_in_progress.store(true); }

void park_crashing_thread() { platform::crash_park(); }

ThreadPreparer set_thread_preparer(ThreadPreparer preparer) {
    return g_preparer.exchange(preparer);
}

void prepare_thread_for_crashes() {
    if (const ThreadPreparer preparer = g_preparer.load()) preparer();
}

CrashDrain set_crash_drain(CrashDrain drain) { return g_drain.exchange(drain); }

CrashDrain crash_drain() { return g_drain.load(); }

bool add_crash_report_sink(CrashReportSink sink, void* context) {
    if (sink == nullptr) return false;
    for (SinkSlot& slot : g_sinks) {
        CrashReportSink empty = nullptr;
        if (slot.sink.compare_exchange_strong(empty, sink)) {
            slot.context.store(context);
            slot.ready.store(true);
            return true;
        }
    }
    return false;
}

void remove_crash_report_sink(CrashReportSink sink, void* context) {
    for (SinkSlot& slot : g_sinks) {
        if (slot.ready.load() && slot.sink.load() == sink && slot.context.load() == context) {
            bool was_ready = true;
            if (!slot.ready.compare_exchange_strong(was_ready, false)) continue;
            // A crash handler on another thread may be in the sink: its context stays valid
            // until that call ends.
            while (slot.calls.load() != 0) std::this_thread::yield();
            slot.context.store(nullptr);
            slot.sink.store(nullptr);
            return;
        }
    }
}

void call_crash_report_sinks(const char* text, size_t length) {
    for (SinkSlot& slot : g_sinks) {
        slot.calls.fetch_add(1);
        if (slot.ready.load()) {
            const CrashReportSink sink = slot.sink.load();
            void* const context = slot.context.load();
            if (sink != nullptr) sink(context, text, length);
        }
        slot.calls.fetch_sub(1);
    }
}

}  // namespace utils::detail
