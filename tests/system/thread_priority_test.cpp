/*
 * Checks that set_thread_priority changes the calling thread and no other, reports a refusal as a
 * warning and treats an unknown level as an assertion. The first test reads the real scheduling
 * state back from the system on a worker thread. The RefusedPriority fixture instead swaps the
 * global setter in utils::detail for one that fails, so the refusal path runs without touching the
 * scheduler.
 */
#include "utils/thread_priority.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "utils/platform/platform.hpp"
#include "utils/system/thread_priority_internal.hpp"
#include "support/line_regex.hpp"

namespace {

#ifndef _WIN32
// Scheduling classes and nice values are Linux's; on Windows the level maps to a thread priority.
int policy_of(pthread_t thread) {
    int policy = -1;
    sched_param param{};
    EXPECT_EQ(pthread_getschedparam(thread, &policy, &param), 0);
    return policy;
}

TEST(ThreadPriority, IdleAndBackToNormalOnTheCallingThreadOnly) {
    const pthread_t main_thread = pthread_self();
    const int main_policy = policy_of(main_thread);
    // Filled in by the worker and compared after join(), which orders these writes before the
    // reads below.
    int idle_policy = -1, idle_scheduler = -1, main_policy_meanwhile = -1;
    int normal_policy = -1, normal_nice = -1;
    std::thread worker([&] {
        utils::set_thread_priority(1);
        idle_policy = policy_of(pthread_self());
        // On Linux 0 stands for the calling thread, so this is a second answer beside the one from
        // pthread.
        idle_scheduler = sched_getscheduler(0);
        main_policy_meanwhile = policy_of(main_thread);
        utils::set_thread_priority(0);
        normal_policy = policy_of(pthread_self());
        errno = 0;
        // Linux accepts a thread id here and gives the nice value of that one thread.
        normal_nice =
            getpriority(PRIO_PROCESS, static_cast<id_t>(utils::platform::current_thread_id()));
    });
    worker.join();
    EXPECT_EQ(idle_policy, SCHED_IDLE);
    EXPECT_EQ(idle_scheduler, SCHED_IDLE);
    EXPECT_EQ(main_policy_meanwhile, main_policy);
    EXPECT_EQ(normal_policy, SCHED_OTHER);
    EXPECT_EQ(normal_nice, 0);
    EXPECT_EQ(policy_of(main_thread), main_policy);
}
#endif

class RefusedPriority : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = utils::detail::thread_priority_setter;
        // The member is static, so a level recorded by an earlier test would still be in it.
        requested_ = -1;
        // The lambda captures nothing, which is why the level goes into a static member. Failing
        // with EPERM on purpose makes the result independent of the rights of the user who runs
        // the test.
        utils::detail::thread_priority_setter = [](int level) {
            requested_ = level;
            return std::error_code(EPERM, std::generic_category());
        };
    }
    // The setter is global, so a replacement left in place would refuse the changes of later tests
    // too.
    void TearDown() override { utils::detail::thread_priority_setter = saved_; }

    static int requested_;
    utils::detail::ThreadPrioritySetter saved_ = nullptr;
};
int RefusedPriority::requested_ = -1;

TEST_F(RefusedPriority, LogsOneWarningNamingThreadCodeAndReason) {
#ifndef _WIN32
    const int before = sched_getscheduler(0);
#endif
    testing::internal::CaptureStderr();
    utils::set_thread_priority(1);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(requested_, 1);
    const std::string expected = "cannot change priority for thread " +
                                 std::to_string(utils::platform::current_thread_id()) + ": (" +
                                 std::to_string(EPERM) + ") " + utils::platform::error_text(EPERM) +
                                 "\n";
    EXPECT_NE(warnings.find(expected), std::string::npos) << warnings;
    // One line end means one line, so neither a second warning nor other output was written.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
#ifndef _WIN32
    EXPECT_EQ(sched_getscheduler(0), before);
#endif
}

TEST(ThreadPriorityDeathTest, OtherLevelsAreAssertions) {
    const char* const report = "ASSERTION FAILED at .*thread_priority\\.cpp" UTILS_TEST_LINE_RE
                               ": "
                               "priority_iter != windows_thread_priorities\\.end\\(\\)";
    // The nearest values on either side of the levels 0 and 1 used above.
    for (int level : {2, -1}) {
        EXPECT_EXIT(utils::set_thread_priority(level), ::testing::ExitedWithCode(1), report)
            << level;
    }
}

}  // namespace
