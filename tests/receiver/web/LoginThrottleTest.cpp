// The login throttle's and the archive listing's own bounds, without a
// server: what a flood of made-up names or a damaged archive can do.

#include "receiver/web/ArchiveEntries.h"
#include "receiver/web/LoginThrottle.h"

#include "ReceiverTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

using namespace webserver;
using namespace receivertest;

namespace {

TEST(LoginThrottle, CountsATryWhenItIsLetThroughAndWaitsAfterTheFreeOnes) {
    LoginThrottle throttle;
    const std::int64_t now = 1000000;
    for (int i = 0; i < kFreeLoginFailures + 1; ++i)
        EXPECT_EQ(throttle.Begin("user:anna", now), 0) << i;
    // Not yet answered, and already counted: the next one waits.
    EXPECT_EQ(throttle.Begin("user:anna", now), 2);
    throttle.Failed("user:anna", now + 1);
    EXPECT_EQ(throttle.Begin("user:anna", now + 1), 2);
    EXPECT_EQ(throttle.Begin("user:bert", now + 1), 0);
    EXPECT_EQ(throttle.Begin("user:anna", now + 3), 0);
    EXPECT_EQ(throttle.Begin("user:anna", now + 3), 4);
    throttle.Succeeded("user:anna");
    EXPECT_EQ(throttle.Begin("user:anna", now + 3), 0);
    // The wait grows to 15 minutes and no further.
    std::int64_t longest = 0;
    for (int i = 0; i < 100; ++i) {
        const std::int64_t at = now + 100000 + 1000 * i;
        EXPECT_EQ(throttle.Begin("user:dora", at), 0) << i;
        throttle.Failed("user:dora", at);
        longest = std::max(longest, throttle.Begin("user:dora", at));
    }
    EXPECT_EQ(longest, kMaxLoginDelay);
    // An hour without failures forgets them.
    for (int i = 0; i < 10; ++i)
        throttle.Begin("user:carl", now + 2000 * i);
    EXPECT_GT(throttle.Begin("user:carl", now + 18000), 0);
    EXPECT_EQ(throttle.Begin("user:carl", now + 18000 + kMaxLoginDelay + kForgetFailuresAfter + 1), 0);
    EXPECT_EQ(throttle.Begin("user:carl", now + 18000 + kMaxLoginDelay + kForgetFailuresAfter + 1), 0);
}

TEST(LoginThrottle, MadeUpNamesAndBrowsersKeepTheTablesBounded) {
    LoginThrottle throttle;
    const std::int64_t now = 1000000;
    for (std::size_t i = 0; i < kMaxThrottleEntries + 100; ++i)
        throttle.Begin("user:made-up-" + std::to_string(i), now + static_cast<std::int64_t>(i / 1000));
    EXPECT_LE(throttle.Size(), kMaxThrottleEntries);
    // The newest are kept: a name just tried is still counted.
    const std::string last = "user:made-up-" + std::to_string(kMaxThrottleEntries + 99);
    for (int i = 0; i < kFreeLoginFailures; ++i)
        throttle.Begin(last, now + 200);
    EXPECT_GT(throttle.Begin(last, now + 200), 0);

    DeviceTokens devices;
    for (std::size_t i = 0; i < kMaxDevices + 5; ++i)
        devices.Remember("device-" + std::to_string(i), "anna");
    EXPECT_FALSE(devices.Knows("device-0", "anna"));
    EXPECT_TRUE(devices.Knows("device-" + std::to_string(kMaxDevices + 4), "anna"));
    EXPECT_FALSE(devices.Knows("device-" + std::to_string(kMaxDevices + 4), "bert"));
}

TEST(ArchiveEntries, TheDirectoryIsReadWithinItsBoundsOrRefused) {
    test::TempDir dir;
    const std::string good = MakeZip({{"logs/", "", false}, {"logs/a.log", "aaaa"}, {"b.txt", "bb"}});
    std::string commented = good;
    commented[commented.size() - 2] = 5; // a comment of 5 bytes
    commented += "hello";
    std::string pastEnd = good;
    pastEnd[pastEnd.size() - 4] = 0x7F; // the directory's offset beyond the end record
    std::string manyClaimed = good;
    manyClaimed[manyClaimed.size() - 12] = 9; // more entries than the directory holds
    struct Case {
        std::string Name;
        std::string Bytes;
        std::size_t Max;
        bool Read;
        std::vector<std::string> Names;
        std::uint64_t Total;
    };
    const std::vector<Case> cases = {
        {"whole", good, 10, true, {"logs/", "logs/a.log", "b.txt"}, 3},
        {"with a comment", commented, 10, true, {"logs/", "logs/a.log", "b.txt"}, 3},
        {"at most two", good, 2, true, {"logs/", "logs/a.log"}, 3},
        {"cut before the end record", good.substr(0, good.size() - 3), 10, false, {}, 0},
        {"directory past the end record", pastEnd, 10, false, {}, 3},
        {"more entries claimed than listed", manyClaimed, 10, false, {}, 9},
        {"no archive", std::string(100, 'x'), 10, false, {}, 0},
        {"too short", "PK", 10, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.Write("a.zip", c.Bytes);
        std::vector<ZipEntryFacts> entries;
        std::uint64_t total = 0;
        std::string why;
        EXPECT_EQ(ListArchiveEntries(path, c.Max, entries, total, why), c.Read) << why;
        EXPECT_EQ(total, c.Total);
        if (!c.Read) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        std::vector<std::string> names;
        for (const ZipEntryFacts& e : entries)
            names.push_back(e.Name);
        EXPECT_EQ(names, c.Names);
        EXPECT_EQ(entries[1].Size, 4u);
    }
}

} // namespace
