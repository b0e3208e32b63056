// The background calls on every system: they succeed (under Wine, too) and
// nest without harm.
#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(ThreadPriority, BackgroundCallsSucceed) {
    std::thread t([] {
        {
            const platform::BackgroundScope scope(true);
            // A scope inside another one leaves the mode to the outer owner.
            const platform::BackgroundScope inner(true);
        }
        std::string reason;
        EXPECT_TRUE(platform::MakeThreadBackground(&reason)) << reason;
    });
    t.join();
}

} // namespace
