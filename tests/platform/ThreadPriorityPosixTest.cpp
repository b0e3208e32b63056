// Background priority as the kernel sees it, read back from /proc and
// ioprio_get rather than trusted from the calls' results.
#include "platform/ThreadPriority.h"
#include "ThreadPriorityProbe.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace priority_probe;

// Each case in a thread of its own: a lowered nice value cannot be raised
// again, and the test's own thread must stay as it was.
template <typename F>
void InFreshThread(F f) {
    std::thread t(f);
    t.join();
}

TEST(ThreadPriority, BackgroundThreadGetsNice19TheIdlePolicyAndTheIdleIoClass) {
    const TaskPriority main = PriorityOf(CurrentTask());
    InFreshThread([] {
        std::string reason;
        EXPECT_TRUE(platform::MakeThreadBackground(&reason)) << reason;
        const TaskPriority p = PriorityOf(CurrentTask());
        EXPECT_EQ(p.nice, 19);
        EXPECT_EQ(p.policy, kPolicyIdle);
        EXPECT_EQ(p.ioClass, kIoClassIdle);
    });
    // The process and its other threads are left alone.
    const TaskPriority after = PriorityOf(CurrentTask());
    EXPECT_EQ(after.nice, main.nice);
    EXPECT_EQ(after.policy, main.policy);
    EXPECT_EQ(after.ioClass, main.ioClass);
}

TEST(ThreadPriority, ScopeLowersTheIoClassAndRestoresWhatWasThere) {
    InFreshThread([] {
        // A class of the thread's own (best effort, level 6) must come back
        // as it was, not as the default.
        ASSERT_EQ(syscall(SYS_ioprio_set, 1, 0, (kIoClassBestEffort << 13) | 6), 0);
        const int niceBefore = PriorityOf(CurrentTask()).nice;
        {
            const platform::BackgroundScope scope(true);
            const TaskPriority inside = PriorityOf(CurrentTask());
            EXPECT_EQ(inside.ioClass, kIoClassIdle);
            // The processor priority could never be raised again: untouched.
            EXPECT_EQ(inside.nice, niceBefore);
        }
        const TaskPriority after = PriorityOf(CurrentTask());
        EXPECT_EQ(after.ioClass, kIoClassBestEffort);
        EXPECT_EQ(after.ioLevel, 6);
    });
    InFreshThread([] {
        const TaskPriority before = PriorityOf(CurrentTask());
        {
            const platform::BackgroundScope scope(false);
            const TaskPriority inside = PriorityOf(CurrentTask());
            EXPECT_EQ(inside.ioClass, before.ioClass);
            EXPECT_EQ(inside.nice, before.nice);
        }
    });
}

} // namespace
