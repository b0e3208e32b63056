#include "platform/MailDate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace {

// Moments checked by hand against GNU date (date -u -d @N '+%a, %d %b %Y %T').
TEST(MailDate, TheTextOfAMomentInAZoneReadsBackToThatMoment) {
    const struct {
        std::int64_t Time;
        int Offset;
        const char* Text;
    } kCases[] = {
        {0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {1797508032, 60, "Thu, 17 Dec 2026 12:47:12 +0100"},
        {1797508032, -300, "Thu, 17 Dec 2026 06:47:12 -0500"},
        {1797508032, 330, "Thu, 17 Dec 2026 17:17:12 +0530"},
        {1797508032, -720, "Wed, 16 Dec 2026 23:47:12 -1200"},           // back over midnight
        {1797508032, 840, "Fri, 18 Dec 2026 01:47:12 +1400"},            // and forward
        {951782400, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},                 // a leap day of a century
        {4107542399, 0, "Sun, 28 Feb 2100 23:59:59 +0000"},                // 2100 has none
        {-1, 0, "Wed, 31 Dec 1969 23:59:59 +0000"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(platform::MailDateText(c.Time, c.Offset), c.Text);
        std::int64_t time = 0;
        int offset = 0;
        ASSERT_TRUE(platform::ReadMailDate(c.Text, time, offset)) << c.Text;
        EXPECT_EQ(time, c.Time) << c.Text;
        EXPECT_EQ(offset, c.Offset) << c.Text;
    }
}

TEST(MailDate, AnythingButTheWrittenFormIsNotRead) {
    const char* kTexts[] = {
        "",
        "Fri, 18 Dec 2026 11:27:12 +0100 ",   // longer
        "Fri, 8 Dec 2026 11:27:12 +0100",     // a day without its zero
        "Thu, 18 Dec 2026 11:27:12 +0100",    // the wrong day name
        "Fri, 18 dec 2026 11:27:12 +0100",    // month in other case
        "Mon, 31 Feb 2026 11:27:12 +0100",    // no such day
        "Fri, 18 Dec 2026 24:00:00 +0100",
        "Fri, 18 Dec 2026 11:27:60 +0100",    // a leap second
        "Fri, 18 Dec 2026 11:27:12 +0160",
        "Fri, 18 Dec 2026 11:27:12 GMT+1",
        "Fri; 18 Dec 2026 11:27:12 +0100",
        "Fri, 18 Dec 2026 11.27.12 +0100",
        "Fri, 18 Dec 2026 11:27:12 *0100",
        "Fri, 18 Dec 2026 11:27:1x +0100",
    };
    for (const char* text : kTexts) {
        std::int64_t time = 0;
        int offset = 0;
        EXPECT_FALSE(platform::ReadMailDate(text, time, offset)) << '"' << text << '"';
    }
}

TEST(MailDate, TheDateOfNowIsInTheFormThatReadsBack) {
    const std::int64_t before = std::time(nullptr);
    const std::string now = platform::MailDateNow();
    const std::int64_t after = std::time(nullptr);
    std::int64_t time = 0;
    int offset = 0;
    ASSERT_TRUE(platform::ReadMailDate(now, time, offset)) << now;
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
}

} // namespace
