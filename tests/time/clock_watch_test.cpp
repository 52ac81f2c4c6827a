/*
 * Tests the watcher thread that notices the clock being set back, along with thread naming and the
 * early waking of sleepers. In the fixture tests a FakeClock is sampled by clock_screwup_thread on
 * its own thread; a test moves the clock's offset and then looks at the messages that reach the
 * global logger and at whether a waiter on the condition was woken. The watcher must have sampled
 * the clock before a jump, or there is no earlier value to compare with. The thread is joined
 * before the recording logger is removed. The last two tests use a real Logger instead.
 */
#include "utils/clock_watch.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "support/log_test_support.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"
#include "utils/time/clock_watch_internal.hpp"

using utils::WatchClock;
using utils::WatcherStop;

namespace {

// The real clock running ten times as fast, shifted by an offset that a test moves; sampled
// every millisecond. The two-second recovery window thus lasts 200 ms.
class FakeClock {
public:
    // The returned clock's `now` holds a pointer to this object, so the FakeClock must outlive the
    // thread that samples it.
    WatchClock watch_clock() {
        WatchClock clock;
        clock.now = [this] {
            ++samples_;
            const uint64_t real = utils::time_now();
            // Only the time since start_ is multiplied: 200 ms of real time adds 2,000,000
            // microseconds, the whole recovery window. A jump shifts the result at once through
            // offset_.
            return start_ + (real - start_) * speed + static_cast<uint64_t>(offset_.load());
        };
        clock.period_ms = 1;
        return clock;
    }
    void jump(int64_t microseconds) { offset_ += microseconds; }
    // Returns once the watcher has taken a sample, so that the next jump is seen.
    void wait_for_samples() {
        // Two more counts are needed because samples_ is raised before offset_ is read. One new
        // count may belong to a sample still being taken; the second shows that the one before it
        // is complete, as one thread takes them in turn.
        const long start = samples_;
        while (samples_ < start + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    static constexpr uint64_t speed = 10;
    const uint64_t start_ = utils::time_now();
    std::atomic<long> samples_{0};
    // Ten hours ahead in microseconds, so that an hour's jump back still leaves a positive offset.
    // Atomic because the test thread changes it while the watcher reads it.
    std::atomic<int64_t> offset_{int64_t{10} * 3600 * 1000000};
};

// Records what the front end hands to the global logger.
class RecordingLogger : public utils::Logger {
public:
    // Runs on the watcher's thread while the test reads the list, hence the mutex here and the
    // copy returned by messages().
    void notify_listeners(utils::LogLevel, const std::string& text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        messages_.push_back(text);
    }
    void write(const char*) override {}
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Runs a watcher on its own thread for one test, with the recording logger as global logger.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override { utils::set_global_logger(&recorder_); }
    // The join comes first: the watcher logs through the global logger, so recorder_ may be taken
    // away only when the thread has ended.
    void TearDown() override {
        stop_watcher();
        utils::set_global_logger(nullptr);
    }
    void start_watcher(std::function<void()> on_start = {}) {
        thread_ = boost::thread([this, on_start] {
            utils::clock_screwup_thread(clock_.watch_clock(), stop_, wake_, on_start);
        });
    }
    // May be called twice: a test can stop the watcher itself, and TearDown then finds the thread
    // no longer joinable.
    void stop_watcher() {
        stop_.request();
        if (thread_.joinable()) thread_.join();
    }
    // Waits on the wake condition for up to `seconds`; true when woken before the deadline.
    bool woken_within(int ms, std::atomic<bool>& waiting) {
        boost::unique_lock<boost::mutex> hold(wake_mutex_);
        // Set with the mutex held, which timed_wait releases only as it begins to wait;
        // wait_until_waiting() depends on this order.
        waiting = true;
        // The deadline is on the real system clock, which FakeClock's jumps do not touch.
        return wake_.timed_wait(hold,
                                boost::get_system_time() + boost::posix_time::milliseconds(ms));
    }
    void wait_until_waiting(std::atomic<bool>& waiting) {
        while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The waiter holds the mutex until it waits, so taking it means the wait has begun.
        boost::lock_guard<boost::mutex> hold(wake_mutex_);
    }

    RecordingLogger recorder_;
    FakeClock clock_;
    WatcherStop stop_;
    boost::mutex wake_mutex_;
    boost::condition_variable wake_;
    boost::thread thread_;
};

// Compares whole messages, so the text must include the trailing newline.
bool contains(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

TEST_F(Watcher, BackwardJumpLogsAndWakesWaitersForTwoSeconds) {
    start_watcher();
    std::atomic<bool> waiting{false};
    std::atomic<bool> woken{false};
    // The ten-second deadline is far beyond the two seconds allowed below, so a timeout cannot
    // pass for a wake-up.
    boost::thread waiter([&] { woken = woken_within(10000, waiting); });
    wait_until_waiting(waiting);
    clock_.wait_for_samples();
    const auto jumped = std::chrono::steady_clock::now();
    clock_.jump(-int64_t{3600} * 1000000);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(std::chrono::steady_clock::now() - jumped, std::chrono::seconds(2));

    // The recovery lasts two seconds of the watcher's clock (200 ms here) after the jump.
    for (int i = 0; i < 400 && !contains(recorder_.messages(), "CLOCK SCREWUP OVER\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto elapsed = std::chrono::steady_clock::now() - jumped;
    const auto messages = recorder_.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "DETECTED CLOCK SCREWUP\n");
    EXPECT_EQ(messages[1], "CLOCK SCREWUP OVER\n");
    // 200 ms are expected; 10 ms are left for sampling and rounding.
    EXPECT_GE(elapsed, std::chrono::milliseconds(190));
}

TEST_F(Watcher, ForwardJumpLogsNothingAndWakesNobody) {
    start_watcher();
    std::atomic<bool> waiting{false};
    // Starts as true so that the check below passes only if the waiter really stored a timeout.
    std::atomic<bool> woken{true};
    boost::thread waiter([&] { woken = woken_within(200, waiting); });
    wait_until_waiting(waiting);
    clock_.wait_for_samples();
    clock_.jump(int64_t{3600} * 1000000);
    waiter.join();
    EXPECT_FALSE(woken);
    EXPECT_TRUE(recorder_.messages().empty());
}

TEST_F(Watcher, SecondJumpDuringRecoveryLengthensIt) {
    start_watcher();
    clock_.wait_for_samples();
    const auto jumped = std::chrono::steady_clock::now();
    clock_.jump(-int64_t{3600} * 1000000);
    for (int i = 0; i < 3000 && !contains(recorder_.messages(), "DETECTED CLOCK SCREWUP\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lands the second jump inside the 200 ms recovery: 50 ms of real time is 500 ms on the fake
    // clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock_.jump(-int64_t{1000000});
    for (int i = 0; i < 600 && !contains(recorder_.messages(), "CLOCK SCREWUP OVER\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(contains(recorder_.messages(), "CLOCK SCREWUP OVER\n"));
    // The clock must gain the two seconds plus the one second taken away by the second jump: 3 s
    // at ten times the speed is 300 ms, less 10 ms of slack. A window merely restarted at the
    // second jump would end after about 250 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - jumped, std::chrono::milliseconds(290));
    // After the recovery the next sample is compared with the one that started it: no new jump.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder_.messages().size(), 2u);
}

TEST_F(Watcher, StopEndsTheWatcherAtOnce) {
    WatchClock slow = clock_.watch_clock();
    // With a minute between samples, ending within 500 ms shows that the stop request interrupts
    // the wait.
    slow.period_ms = 60000;
    // The thread refers to the local `slow`, so it has to be joined before the test body returns;
    // stop_watcher() does that.
    thread_ = boost::thread([&] { utils::clock_screwup_thread(slow, stop_, wake_, {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto asked = std::chrono::steady_clock::now();
    stop_watcher();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
}

TEST_F(Watcher, NamesItsThreadAndCallsTheStartHook) {
    UTILS_SKIP_ON_WINDOWS(
        "the name is read back with pthread_getname_np; Windows thread "
        "names go to the debugger");
    std::atomic<bool> called{false};
    std::string name;
    // The hook runs on the watcher's own thread, so pthread_self() is that thread, and the name
    // must already be set when the hook is called. `name` is written before `called`, which makes
    // it complete once the loop below ends.
    start_watcher([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        called = true;
    });
    while (!called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop_watcher();
    EXPECT_EQ(name, "clock_screwup");
}

TEST(SetThreadName, NamesTheThreadCutTo15BytesAndCallsTheGlobalHook) {
    UTILS_SKIP_ON_WINDOWS(
        "the name is read back with pthread_getname_np; Windows thread "
        "names go to the debugger");
    // The hook's state outlives the logger: its watcher thread may call the hook late.
    std::mutex mutex;
    std::vector<boost::thread::id> callers;
    utils::testing::TempDir dir;
    utils::Logger logger(dir.path(), dir.path(), "t.log", uint64_t{1000}, 0, "");
    logger.set_thread_start_hook([&] {
        std::lock_guard<std::mutex> hold(mutex);
        callers.push_back(boost::this_thread::get_id());
    });
    utils::set_global_logger(&logger);
    std::string name;
    boost::thread::id named_id;
    boost::thread named([&] {
        named_id = boost::this_thread::get_id();
        utils::set_thread_name("a-rather-long-thread-name");
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    named.join();
    utils::set_global_logger(nullptr);
    // Called with no global logger, so the hook must not run for this thread; the count of 0 below
    // checks that.
    utils::set_thread_name("no-logger");
    // The first 15 characters; Linux keeps thread names in 16 bytes including the terminating
    // zero.
    EXPECT_EQ(name, "a-rather-long-t");
    std::lock_guard<std::mutex> hold(mutex);
    // Counted by thread id and not by the size of the list, since the logger's watcher thread may
    // have added an entry too.
    EXPECT_EQ(std::count(callers.begin(), callers.end(), named_id), 1);
    EXPECT_EQ(std::count(callers.begin(), callers.end(), boost::this_thread::get_id()), 0);
}

TEST(SleepUntil, ClockJumpWakesASleeperOfTheGlobalLogger) {
    FakeClock clock;
    // Set before the Logger is built and put back right after, so the logger has to take the clock
    // during construction. `clock` is declared outside the inner block and so outlives the logger
    // that samples it.
    utils::detail::set_watch_clock(clock.watch_clock());
    utils::testing::TempDir dir;
    {
        utils::Logger logger(dir.path(), dir.path(), "t.log", uint64_t{1000000}, 0, "");
        utils::detail::set_watch_clock(utils::detail::default_watch_clock());
        auto listener = std::make_shared<utils::testing::RecordingListener>();
        logger.add_listener(listener);
        utils::set_global_logger(&logger);
        std::atomic<bool> done{false};
        const auto start = std::chrono::steady_clock::now();
        boost::thread sleeper([&] {
            // Ten seconds of real time, which the jump does not change: returning within two
            // seconds means the watcher woke the sleeper.
            utils::sleep_until(utils::time_now() + 10 * 1000000);
            done = true;
        });
        // Gives the sleeper time to start waiting and the watcher time to sample before the jump.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock.jump(-int64_t{3600} * 1000000);
        sleeper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // The watcher logs through the global logger until its recovery is over.
        for (int i = 0; i < 500 && !contains(listener->messages(), "CLOCK SCREWUP OVER\n"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(contains(listener->messages(), "DETECTED CLOCK SCREWUP\n"));
        utils::set_global_logger(nullptr);
    }
}

}  // namespace
