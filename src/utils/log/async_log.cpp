#include "utils/log/async_log.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "utils/base/crash_hooks.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

namespace utils {

// The ring, the hooks and the crash drain's registry are the log layer's internals.
using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

enum WriterState : int { state_idle = 0, state_writing = 1, state_crashed = 2 };

// How long the crash drain waits for a writer in the middle of a batch, and for lines whose
// callers are still copying them, before it goes on without them.
constexpr uint64_t crash_writer_wait_ms = 100;
constexpr uint64_t crash_commit_wait_ms = 50;
// The longest line a record holds.
constexpr size_t longest_record_text = 65535;

constexpr size_t registry_slots = 8;
// Constant-initialised and never destroyed: a crash or a fork during exit still finds them.
std::atomic<AsyncLog*> g_registry[registry_slots];
std::atomic<AsyncWriterHook> g_writer_hook{nullptr};
std::atomic<unsigned> g_deep_sleep_after{AsyncLog::idle_looks_before_deep_sleep};
std::atomic<unsigned> g_deep_sleeps{0};

void register_log(AsyncLog* log) {
    for (auto& slot : g_registry) {
        AsyncLog* empty = nullptr;
        if (slot.compare_exchange_strong(empty, log)) return;
    }
}

void unregister_log(AsyncLog* log) {
    for (auto& slot : g_registry) {
        AsyncLog* expected = log;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

void run_writer_hook(int where) {
    if (const AsyncWriterHook hook = g_writer_hook.load(std::memory_order_acquire)) hook(where);
}

// Once per process: the crash drain, the fork handlers and the exit handler.
void install_process_hooks(void (*prepare)(), void (*parent)(), void (*child)()) {
    static const bool installed = [&] {
        // The global log lock is made first, so that it outlives the exit handler.
        static_cast<void>(global_log_lock());
        set_crash_drain(&AsyncLog::crash_drain_all);
        platform::add_fork_handlers(prepare, parent, child);
        std::atexit([] { AsyncLog::stop_all(); });
        return true;
    }();
    static_cast<void>(installed);
}

}  // namespace

void detail::set_async_writer_hook(AsyncWriterHook hook) { g_writer_hook.store(hook); }

void detail::set_async_deep_sleep_after(unsigned looks) {
    g_deep_sleep_after.store(looks != 0 ? looks : AsyncLog::idle_looks_before_deep_sleep);
}

unsigned detail::async_deep_sleeps() { return g_deep_sleeps.load(); }

AsyncLog::AsyncLog(Logger& logger, size_t ring_bytes, bool drop_when_full)
    : logger_(logger),
      ring_(ring_bytes),
      drop_when_full_(drop_when_full),
      wrapped_(new char[longest_record_text + 1]) {}

AsyncLog::~AsyncLog() {
    stop();
    const int late = late_fd_.exchange(-1);
    if (late >= 0) platform::raw_close(late);
}

void AsyncLog::start() {
    install_process_hooks(&before_fork, &after_fork_parent, &after_fork_child);
    {
        boost::lock_guard<boost::mutex> hold(global_log_lock());
        set_path(logger_.log_path());
    }
    writer_ = std::make_unique<std::thread>([this] { run(); });
    register_log(this);
}

bool AsyncLog::post(const char* text) {
    const size_t length = std::strlen(text);
    if (length > longest_record_text) {
        flush();
        return false;
    }
    if (drop_when_full_) {
        if (dropped_.load(std::memory_order_relaxed) != 0) post_drop_notice();
        uint64_t position = 0;
        bool closed = false;
        if (!ring_.try_reserve(length, position, closed)) {
            if (!closed) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                // Only a sleeping writer needs the call: a drop never waits for a lock the
                // writer's wake-up takes.
                if (sleeping_.load(std::memory_order_relaxed) ||
                    deep_sleep_.load(std::memory_order_seq_cst)) {
                    wake_writer();
                }
                return true;
            }
        } else {
            ring_.fill(position, text, length);
            nudge_writer();
            return true;
        }
    } else {
        const uint64_t position = ring_.reserve(length);
        if (position != AsyncLogRing::closed_position) {
            if (!ring_.has_room(position, length)) wait_for_room(position, length);
            ring_.fill(position, text, length);
            nudge_writer();
            return true;
        }
    }
    // Closed: the caller writes the line itself once everything queued is in the file.
    while (!drained_.load(std::memory_order_acquire)) std::this_thread::yield();
    const int late = late_fd_.load(std::memory_order_acquire);
    if (late < 0) return false;
    platform::raw_write(late, text, length);
    return true;
}

void AsyncLog::post_drop_notice() {
    const uint64_t count = dropped_.exchange(0, std::memory_order_relaxed);
    if (count == 0) return;
    const std::string notice =
        format_time("%Y%m%d %H:%M:%S ", time_now(), false) +
        format_text("WARNING: %" PRIu64 " lines dropped: the log's queue was full\n", count);
    uint64_t position = 0;
    bool closed = false;
    if (ring_.try_reserve(notice.size(), position, closed)) {
        ring_.fill(position, notice.data(), notice.size());
    } else if (!closed) {
        dropped_.fetch_add(count, std::memory_order_relaxed);
    }
}

void AsyncLog::nudge_writer() {
    // A deep sleep needs the wake-up; a short one only when the ring fills up meanwhile.
    if (deep_sleep_.load(std::memory_order_seq_cst) ||
        (sleeping_.load(std::memory_order_relaxed) && ring_.used() > ring_.capacity() / 2)) {
        wake_writer();
    }
}

void AsyncLog::wake_writer() {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_requested_ = true;
    wake_.notify_one();
}

void AsyncLog::wait_for_room(uint64_t position, size_t length) {
    // The writer frees room a batch at a time: a short spin usually sees it.
    for (int i = 0; i < 64; ++i) {
        std::this_thread::yield();
        if (ring_.has_room(position, length)) return;
    }
    waiters_.fetch_add(1);
    {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_requested_ = true;
        wake_.notify_one();
        while (!ring_.has_room(position, length) && !drained_.load()) {
            done_.wait_for(hold, std::chrono::milliseconds(1));
        }
    }
    waiters_.fetch_sub(1);
}

void AsyncLog::notify_waiters() {
    if (waiters_.load() == 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    done_.notify_all();
}

void AsyncLog::flush() {
    const long self = platform::current_thread_id();
    if (self == writer_thread_.load(std::memory_order_relaxed)) return;
    const uint64_t target = ring_.head();
    if (progress_.load(std::memory_order_acquire) >= target) return;
    // A writer that sleeps or waits for the scheduler costs a wake-up: while it is not
    // writing, the flush writes the lines itself; while it is, a short spin sees it done.
    const uint64_t until = platform::monotonic_ms() + 2;
    while (progress_.load(std::memory_order_acquire) < target && !drained_.load()) {
        const Turn turn = take_turn();
        if (turn == Turn::crashed) return;
        if (turn == Turn::wrote) continue;
        if (platform::monotonic_ms() > until) break;
        std::this_thread::yield();
    }
    if (progress_.load(std::memory_order_acquire) >= target) return;
    // Lines whose callers are still copying them, or a long batch: wait for the writer.
    waiters_.fetch_add(1);
    wake_writer();
    {
        std::unique_lock<std::mutex> hold(mutex_);
        while (progress_.load(std::memory_order_acquire) < target && !drained_.load()) {
            done_.wait_for(hold, std::chrono::milliseconds(1));
        }
    }
    waiters_.fetch_sub(1);
}

void AsyncLog::start_flush() {
    if (platform::current_thread_id() == writer_thread_.load(std::memory_order_relaxed)) return;
    if (progress_.load(std::memory_order_acquire) >= ring_.head()) return;
    wake_writer();
}

void AsyncLog::stop(bool exiting) {
    if (!writer_) return;
    if (stopping_.exchange(true)) {
        while (!drained_.load()) std::this_thread::yield();
        return;
    }
    ring_.close();
    stop_requested_.store(true);
    wake_writer();
    if (platform::current_thread_id() != writer_thread_.load()) {
        try {
            writer_->join();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot join the log writer: %s\n", e.what());
        }
    }
    if (exiting && path_[0] != '\0') late_fd_.store(platform::raw_open_append(path_));
    drained_.store(true);
    notify_waiters();
    unregister_log(this);
}

void AsyncLog::park() { drained_.store(true); }

size_t AsyncLog::collect(uint64_t at, uint64_t& end) {
    size_t count = 0;
    end = at;
    bool wrapped_used = false;
    AsyncLogRing::Line line{};
    while (count < batch_lines && ring_.peek(end, line)) {
        if (line.second_size > 0) {
            // The one line of a batch that wraps is copied whole, so that each line is one
            // slice and a rotation never splits it.
            if (wrapped_used) break;
            wrapped_used = true;
            std::memcpy(wrapped_.get(), line.first, line.first_size);
            std::memcpy(wrapped_.get() + line.first_size, line.second, line.second_size);
            slices_[count] = {wrapped_.get(), line.first_size + line.second_size};
        } else {
            slices_[count] = {line.first, line.first_size};
        }
        end = line.next;
        ends_[count++] = end;
    }
    return count;
}

AsyncLog::Turn AsyncLog::take_turn() {
    // The writing state is the right to take the lines at the tail: the writer's, or that of a
    // flush that found the writer idle. The batch arrays belong to its holder.
    int idle = state_idle;
    if (!state_.compare_exchange_strong(idle, state_writing)) {
        return idle == state_crashed ? Turn::crashed : Turn::busy;
    }
    owner_thread_.store(platform::current_thread_id());
    uint64_t end = 0;
    const size_t count = collect(ring_.tail(), end);
    if (count > 0) {
        try {
            write_lines(count);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot write the log: %s\n", e.what());
        }
        progress_.store(end, std::memory_order_release);
        // Released before the state is given up: the next holder starts after this batch.
        ring_.release(end);
    }
    owner_thread_.store(0);
    int writing = state_writing;
    if (!state_.compare_exchange_strong(writing, state_idle)) {
        // A crash drain took over during the batch: it goes on from progress_.
        batch_abandoned_.store(true);
        return Turn::crashed;
    }
    if (count == 0) return Turn::nothing;
    run_writer_hook(2);
    notify_waiters();
    return Turn::wrote;
}

void AsyncLog::run() {
    prepare_thread_for_crashes();
    platform::set_current_thread_name("utils-log");
    writer_thread_.store(platform::current_thread_id());
    progress_.store(ring_.tail());
    unsigned idle_looks = 0;
    unsigned wait_us = idle_wait_ms * 1000;
    for (;;) {
        if (state_.load() == state_crashed) return park();
        run_writer_hook(0);
        const Turn turn = take_turn();
        if (turn == Turn::crashed) return park();
        if (turn == Turn::wrote) {
            idle_looks = 0;
            wait_us = busy_wait_us;
            continue;
        }
        const uint64_t at = ring_.tail();
        if (turn == Turn::busy || at != ring_.head()) {
            // A flush is writing, or a line is reserved and not yet complete: its caller is
            // still copying (or waits for room behind a full ring, which released room lets
            // go on).
            std::this_thread::yield();
            continue;
        }
        if (stop_requested_.load() && ring_.closed() && at == ring_.head()) break;
        std::unique_lock<std::mutex> hold(mutex_);
        if (!wake_requested_) {
            if (++idle_looks < g_deep_sleep_after.load(std::memory_order_relaxed)) {
                sleeping_.store(true, std::memory_order_relaxed);
                wake_.wait_for(hold, std::chrono::microseconds(wait_us));
                sleeping_.store(false, std::memory_order_relaxed);
                wait_us = std::min(wait_us * 2, idle_wait_ms * 1000);
            } else {
                // Either this sees a line reserved meanwhile, or its caller sees the flag and
                // wakes the writer (both sides sequentially consistent).
                deep_sleep_.store(true, std::memory_order_seq_cst);
                if (ring_.head() == at) {
                    g_deep_sleeps.fetch_add(1);
                    wake_.wait(hold, [this] { return wake_requested_; });
                }
                deep_sleep_.store(false, std::memory_order_seq_cst);
                idle_looks = 0;
            }
        }
        wake_requested_ = false;
    }
}

void AsyncLog::note_file_opened() {
    // A new stream: its path, for the crash drain (allocates once per opening).
    seen_file_ = logger_.file_;
    set_path(logger_.log_path());
}

void AsyncLog::set_path(const std::string& path) {
    const size_t n = path.size() < sizeof path_ - 1 ? path.size() : sizeof path_ - 1;
    std::memcpy(path_, path.data(), n);
    path_[n] = '\0';
}

void AsyncLog::write_lines(size_t count) {
    // A crash report is being written: its drain writes what is queued.
    detail::park_if_crashing();
    boost::lock_guard<boost::mutex> hold(global_log_lock());
    Logger& log = logger_;
    size_t i = 0;
    while (i < count) {
        log.open_log_file(false);
        if (log.file_ == nullptr) {
            // As in the synchronous mode, lines meet a file that cannot be opened are lost.
            progress_.store(ends_[count - 1], std::memory_order_release);
            return;
        }
        if (log.file_ != seen_file_) note_file_opened();
        // The lines up to the one that takes the file past its limit, as the synchronous write
        // rotates right after that line.
        size_t j = i;
        uint64_t size = log.file_size_;
        size_t bytes = 0;
        while (j < count) {
            size += slices_[j].size;
            bytes += slices_[j].size;
            ++j;
            if (size > log.max_size_ && log.size_rotation_due()) break;
        }
        inflight_start_.store(log.file_size_);
        inflight_fd_.store(platform::stream_descriptor(log.file_));
        run_writer_hook(1);
        const size_t written = platform::write_gathered(slices_ + i, j - i, log.file_);
        log.file_size_ += written;
        if (written < bytes) {
            // A full disk: the file's size is what it says.
            uint64_t real = 0;
            if (platform::file_size(log.file_, real)) log.file_size_ = real;
        }
        inflight_fd_.store(-1);
        progress_.store(ends_[j - 1], std::memory_order_release);
        if (log.file_size_ > log.max_size_ && log.size_rotation_due()) {
            // A file emptied from outside is shorter than the count: ask the file first.
            uint64_t real = 0;
            if (platform::file_size(log.file_, real)) log.file_size_ = real;
            if (log.file_size_ > log.max_size_) log.rotate_file(true);
        }
        i = j;
    }
}

void AsyncLog::crash_drain() noexcept {
    const int previous = state_.exchange(state_crashed);
    if (previous == state_crashed) return;
    // The thread that holds the batch: when it is this one, it cannot finish its write.
    const bool on_owner = platform::current_thread_id() == owner_thread_.load();
    uint64_t skip = 0;
    if (previous == state_writing) {
        // A batch is under way. Another thread's writer finishes its gathered write and stops;
        // on the writer's own thread (or when it does not stop in time) what reached the file
        // tells how much of the write was done.
        const uint64_t until = platform::monotonic_ms() + crash_writer_wait_ms;
        while (!on_owner && !batch_abandoned_.load() && platform::monotonic_ms() < until) {
        }
        const int fd = inflight_fd_.load();
        uint64_t size = 0;
        if (!batch_abandoned_.load() && fd >= 0 && platform::descriptor_size(fd, size) &&
            size >= inflight_start_.load()) {
            skip = size - inflight_start_.load();
        }
    }
    // No line is queued from now on: later callers write synchronously once the drain is done.
    const uint64_t end = ring_.close();
    uint64_t at = progress_.load();
    int fd = -1;
    uint64_t until = platform::monotonic_ms() + crash_commit_wait_ms;
    while (at < end) {
        AsyncLogRing::Line line{};
        if (!ring_.peek(at, line)) {
            if (platform::monotonic_ms() >= until) break;
            continue;
        }
        if (fd < 0 && path_[0] != '\0') fd = platform::raw_open_append(path_);
        if (fd < 0) break;
        const char* pieces[2] = {line.first, line.second};
        const size_t sizes[2] = {line.first_size, line.second_size};
        for (int k = 0; k < 2; ++k) {
            const uint64_t cut = skip < sizes[k] ? skip : sizes[k];
            skip -= cut;
            if (sizes[k] > cut) platform::raw_write(fd, pieces[k] + cut, sizes[k] - cut);
        }
        at = line.next;
        until = platform::monotonic_ms() + crash_commit_wait_ms;
    }
    if (fd >= 0) platform::raw_close(fd);
    drained_.store(true);
}

void AsyncLog::crash_drain_all() noexcept {
    for (auto& slot : g_registry) {
        if (AsyncLog* log = slot.load()) log->crash_drain();
    }
}

void AsyncLog::stop_all() {
    for (auto& slot : g_registry) {
        if (AsyncLog* log = slot.load()) log->stop(true);
    }
}

void AsyncLog::before_fork() {
    // Everything queued goes to the file first, and no writer holds a lock across the fork.
    bool any = false;
    for (auto& slot : g_registry) {
        if (AsyncLog* log = slot.load()) {
            log->flush();
            any = true;
        }
    }
    if (!any) return;
    global_log_lock().lock();
    for (auto& slot : g_registry) {
        if (AsyncLog* log = slot.load()) log->mutex_.lock();
    }
}

void AsyncLog::after_fork_parent() {
    bool any = false;
    for (auto& slot : g_registry) {
        if (AsyncLog* log = slot.load()) {
            log->mutex_.unlock();
            any = true;
        }
    }
    if (any) global_log_lock().unlock();
}

void AsyncLog::after_fork_child() {
    bool any = false;
    for (auto& slot : g_registry) {
        AsyncLog* log = slot.load();
        if (log == nullptr) continue;
        any = true;
        log->mutex_.unlock();
        // The parent writes what was queued; the child has no writer and logs synchronously.
        log->ring_.discard_and_close();
        log->progress_.store(log->ring_.tail());
        static_cast<void>(log->writer_.release());
        log->writer_thread_.store(0);
        log->drained_.store(true);
        slot.store(nullptr);
    }
    if (any) global_log_lock().unlock();
}

bool Logger::start_async(size_t ring_bytes, bool drop_when_full) {
    if (log_filename_.empty() || notify_always_ || async_.load() != nullptr) return false;
    auto log = std::make_unique<AsyncLog>(*this, ring_bytes, drop_when_full);
    log->start();
    async_.store(log.release(), std::memory_order_release);
    return true;
}

bool Logger::is_async() const {
    const AsyncLog* log = async_.load(std::memory_order_acquire);
    return log != nullptr && !log->ended();
}

void Logger::flush() {
    if (AsyncLog* log = async_.load(std::memory_order_acquire)) log->flush();
}

void Logger::start_flush() {
    if (AsyncLog* log = async_.load(std::memory_order_acquire)) log->start_flush();
}

bool Logger::post_async(const char* text) {
    return async_.load(std::memory_order_acquire)->post(text);
}

void Logger::stop_async() {
    // The writer is stopped before the object goes: a caller that still holds it finds the
    // mode ended and writes synchronously.
    AsyncLog* log = async_.load(std::memory_order_acquire);
    if (log == nullptr) return;
    log->stop();
    async_.store(nullptr, std::memory_order_release);
    delete log;
}

bool enable_async_logging(size_t ring_bytes, bool drop_when_full) {
    Logger* logger = global_logger();
    return logger != nullptr && logger->start_async(ring_bytes, drop_when_full);
}

void apply_async_options(const LogOptions& options) {
    if (options.asynchronous) {
        enable_async_logging(options.async_ring_bytes, options.async_drop_when_full);
    }
}

}  // namespace utils
