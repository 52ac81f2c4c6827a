#include "utils/log/crash_view_internal.hpp"

#include <atomic>
#include <cstring>

namespace utils::detail {

namespace {

// Two views: a publication fills the one not in use and then switches, so that a reader sees
// a whole view. Plain static storage, never destroyed.
CrashView g_views[2];
std::atomic<int> g_current{0};
const void* g_owner = nullptr;
std::atomic<CrashViewObserver> g_observer{nullptr};

}  // namespace

const CrashView& crash_view() { return g_views[g_current.load(std::memory_order_acquire)]; }

void publish_crash_view(const void* owner, const CrashView& view) {
    const int next = 1 - g_current.load(std::memory_order_relaxed);
    g_views[next] = view;
    g_current.store(next, std::memory_order_release);
    g_owner = owner;
    if (const CrashViewObserver observer = g_observer.load()) observer();
}

void withdraw_crash_view(const void* owner) {
    if (owner != g_owner) return;
    publish_crash_view(nullptr, CrashView());
}

CrashViewObserver set_crash_view_observer(CrashViewObserver observer) {
    return g_observer.exchange(observer);
}

bool copy_crash_text(char* out, size_t size, const char* text, size_t length) {
    if (size == 0) return false;
    if (length >= size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

}  // namespace utils::detail
