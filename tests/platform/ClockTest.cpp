#include "platform/Clock.h"
#include "platform/DateTime.h"

#include <algorithm>
#include <ctime>
#include <gtest/gtest.h>

namespace {

TEST(Clock, NowIsTheLocalCalendarTime) {
    const time_t seconds = time(nullptr);
    const platform::DateTimeFields f = platform::DecodeDateTime(platform::Now());
    const std::tm local = *std::localtime(&seconds); // the test's only thread
    EXPECT_EQ(f.Year, local.tm_year + 1900);
    EXPECT_EQ(f.Month, local.tm_mon + 1);
    EXPECT_EQ(f.Day, local.tm_mday);
    EXPECT_EQ(f.Hour, local.tm_hour);
}

TEST(Clock, NowAndTickAdvance) {
    const double before = platform::Now();
    const std::uint32_t tick = platform::TickCount();
    platform::SleepMilliseconds(30);
    EXPECT_GE(static_cast<std::uint32_t>(platform::TickCount() - tick), 25u);
    const double after = platform::Now();
    EXPECT_GT(after, before);
    EXPECT_LT((after - before) * 86400.0, 5.0);
    EXPECT_GT(before, 45000.0); // a date after 2023
}

// The log writer's intervals are tens of milliseconds: a tick that moves in
// the 15.6 ms steps of the system timer would blur them. The smallest of
// several observed steps is taken, so a preempted read does not count.
TEST(Clock, TickMovesInSingleMilliseconds) {
    std::uint32_t smallest = 0xFFFFFFFFu;
    for (int step = 0; step < 20; ++step) {
        const std::uint32_t start = platform::TickCount();
        std::uint32_t next = start;
        for (long spin = 0; next == start && spin < 100000000L; ++spin)
            next = platform::TickCount();
        ASSERT_NE(next, start) << "the tick does not move";
        smallest = std::min(smallest, static_cast<std::uint32_t>(next - start));
    }
    EXPECT_LE(smallest, 2u);
}

} // namespace
