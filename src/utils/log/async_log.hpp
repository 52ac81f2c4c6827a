#pragma once

// The asynchronous mode of a Logger: callers copy their lines into an AsyncLogRing, one writer
// thread writes them to the logger's file in batches. The seams of its tests are here too.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "utils/log/async_log_ring.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

class Logger;

// The asynchronous mode of one Logger (internal; Logger names it as a friend).
class AsyncLog {
public:
    // Lines written per batch at most (one gathered write each, unless a rotation splits it).
    static constexpr size_t batch_lines = 1024;
    // An idle writer looks at the ring this often: the longest a line waits for the file.
    static constexpr unsigned idle_wait_ms = 10;
    // After a batch the writer looks again this soon, then twice as late each time it finds
    // nothing, up to idle_wait_ms: under steady traffic little waits in the ring, so that a
    // flush has little to write.
    static constexpr unsigned busy_wait_us = 1000;
    // After this many looks that found nothing the writer sleeps until a caller wakes it.
    static constexpr unsigned idle_looks_before_deep_sleep = 100;

    AsyncLog(Logger& logger, size_t ring_bytes, bool drop_when_full);
    // Stops the writer (see stop).
    ~AsyncLog();
    AsyncLog(const AsyncLog&) = delete;
    AsyncLog& operator=(const AsyncLog&) = delete;

    // Starts the writer thread and registers for the crash drain, fork and exit.
    void start();
    // Queues the zero-terminated line in call order. False when the caller must write it
    // itself: the mode has ended (stopped, or in the child of a fork), or the line is longer
    // than a record holds (everything earlier is then in the file first).
    bool post(const char* text);
    // Returns once every line queued before the call is in the file (or was lost as a line
    // written synchronously would be: the file could not be opened). Nothing on the writer
    // thread.
    void flush();
    // Wakes the writer when lines are queued, without waiting: a flush soon after finds them
    // written or under way. Nothing on the writer thread.
    void start_flush();
    // Writes everything queued, ends the writer and the mode: from then on post returns false.
    // Idempotent; any thread but the writer. At process exit (`exiting`) the lines that
    // threads still log afterwards go straight to the file, one write(2) each, as the locks of
    // the synchronous mode may already be gone.
    void stop(bool exiting = false);

    // Writes every complete line not yet in the file to the file, with write(2) only and no
    // lock, in a bounded time; the writer, where it is not the calling thread, is stopped
    // first. For a crash handler: the mode is over afterwards.
    void crash_drain() noexcept;

    // Whether the mode has ended (stopped, crashed or in the child of a fork).
    bool ended() const { return drained_.load(); }
    uint64_t dropped_pending() const { return dropped_.load(std::memory_order_relaxed); }

    // Every started AsyncLog of the process (8 slots: a ninth asynchronous logger still works,
    // but takes no part in the crash drain, the fork handling and the exit handler).
    static void crash_drain_all() noexcept;
    static void stop_all();

private:
    enum class Turn { wrote, nothing, busy, crashed };
    void run();
    // Takes the lines complete at the tail (at most batch_lines) into the batch arrays.
    size_t collect(uint64_t at, uint64_t& end);
    // Writes one batch when no one else is writing: wrote, nothing (no complete line), busy
    // (another thread is writing) or crashed (a crash drain owns the ring).
    Turn take_turn();
    // Writes the collected lines under the global log lock, rotating on size as the
    // synchronous write does.
    void write_lines(size_t count);
    void wake_writer();
    void nudge_writer();
    void wait_for_room(uint64_t position, size_t length);
    void post_drop_notice();
    void notify_waiters();
    void note_file_opened();
    void set_path(const std::string& path);
    void park();

    static void before_fork();
    static void after_fork_parent();
    static void after_fork_child();

    Logger& logger_;
    detail::AsyncLogRing ring_;
    const bool drop_when_full_;
    alignas(64) std::atomic<uint64_t> dropped_{0};

    // Writer coordination. `mutex_` guards the wake flag; the waits are bounded.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool wake_requested_ = false;
    std::atomic<bool> sleeping_{false};
    // Set while the writer sleeps without a time limit: the next caller wakes it.
    std::atomic<bool> deep_sleep_{false};
    std::atomic<int> waiters_{0};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> stopping_{false};
    // The writer has ended (or never will write again): post and flush no longer wait for it.
    std::atomic<bool> drained_{false};
    // The file's descriptor for lines logged after the writer ended at exit; -1 otherwise.
    std::atomic<int> late_fd_{-1};
    std::unique_ptr<std::thread> writer_;
    std::atomic<long> writer_thread_{0};

    // What the crash drain reads. `progress_`: every line before it is in the file. While a
    // gathered write is under way, `inflight_fd_` is its descriptor and `inflight_start_` the
    // file's size before it. `state_`: idle, writing (a batch under the global log lock, by the
    // writer or a flush) or crashed (the drain owns the ring).
    std::atomic<uint64_t> progress_{0};
    std::atomic<int> inflight_fd_{-1};
    std::atomic<uint64_t> inflight_start_{0};
    std::atomic<int> state_{0};
    // The thread holding the writing state, 0 for none; set when a crash drain took over from
    // a batch, once its holder has published how far it got.
    std::atomic<long> owner_thread_{0};
    std::atomic<bool> batch_abandoned_{false};
    // The log file's path as of the last opening, for the drain to open.
    char path_[4096] = {};
    std::FILE* seen_file_ = nullptr;

    // The writer's batch, allocated once: one slice per line, the position after each line, and
    // room for one line that wraps around the ring's end.
    platform::WriteSlice slices_[batch_lines];
    uint64_t ends_[batch_lines];
    std::unique_ptr<char[]> wrapped_;
};

namespace detail {

// Called by the writer at `where` 0 before it takes a batch, at 1 with a batch taken, under
// the global log lock, just before the gathered write, and at 2 once a batch is written and the
// writing state given up (by a flush that writes a batch too, at 1 and 2); null for none. For
// tests that stall or crash the writer.
using AsyncWriterHook = void (*)(int where);
void set_async_writer_hook(AsyncWriterHook hook);
// The looks at an empty ring before the writer sleeps until woken (the default
// idle_looks_before_deep_sleep), and how many times writers have gone to that sleep.
void set_async_deep_sleep_after(unsigned looks);
unsigned async_deep_sleeps();

}  // namespace detail
}  // namespace utils
