#include "transports/StopCheck.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A scoped check holds for its scope and this thread only; at its end the
// one before it counts again, so a test e-mail after a transmission is not
// stopped by the transmission's request.
TEST(StopCheck, AScopedCheckEndsWithItsScopeAndOnItsThreadOnly) {
    EXPECT_FALSE(StopRequestedOnThisThread());
    {
        const TScopedStopCheck outer([] { return true; });
        EXPECT_TRUE(StopRequestedOnThisThread());
        {
            const TScopedStopCheck inner([] { return false; });
            EXPECT_FALSE(StopRequestedOnThisThread());
        }
        EXPECT_TRUE(StopRequestedOnThisThread()) << "the inner check outlived its scope";
        bool elsewhere = true;
        std::thread([&elsewhere] { elsewhere = StopRequestedOnThisThread(); }).join();
        EXPECT_FALSE(elsewhere) << "another thread was stopped";
    }
    EXPECT_FALSE(StopRequestedOnThisThread()) << "the outer check outlived its scope";
}

} // namespace
