#include "platform/Regional.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

#include "ScopedLocale.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

using test::ScopedLocaleEnv;

bool LocaleAvailable(const char* name) {
    locale_t l = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(nullptr));
    if (!l)
        return false;
    freelocale(l);
    return true;
}

TEST(Regional, ReadsTheLocaleOfTheEnvironment) {
    struct Case {
        const char* locale;
        const char* date;
        char dateSep;
        const char* time;
        char timeSep;
    } cases[] = {
        {"C", "mm/dd/yy", '/', "hh:nn:ss", ':'},
        {"de_DE.UTF-8", "dd/mm/yyyy", '.', "hh:nn:ss", ':'},
        {"en_US.UTF-8", "mm/dd/yyyy", '/', "hh:nn:ss ampm", ':'},
    };
    for (const auto& c : cases) {
        if (!LocaleAvailable(c.locale)) {
            std::printf("locale %s not installed, case skipped\n", c.locale);
            continue;
        }
        ScopedLocaleEnv env(c.locale);
        const platform::RegionalFormats r = platform::ReadRegionalFromSystem();
        EXPECT_EQ(r.ShortDateFormat, c.date) << c.locale;
        EXPECT_EQ(r.DateSeparator, c.dateSep) << c.locale;
        EXPECT_EQ(r.LongTimeFormat, c.time) << c.locale;
        EXPECT_EQ(r.TimeSeparator, c.timeSep) << c.locale;
        // Whatever the locale, what it writes it reads back.
        const double t = EncodeDateTime({2026, 12, 17, 15, 4, 5, 0});
        double back = 0;
        EXPECT_TRUE(TryStrToDateTime(DateTimeToStr(t, r), back, r, 2026)) << c.locale;
        EXPECT_DOUBLE_EQ(back, t) << c.locale;
    }
}

TEST(Clock, NowIsTheLocalCalendarTime) {
    const time_t seconds = time(nullptr);
    const DateTimeFields f = DecodeDateTime(platform::Now());
    std::tm local{};
    localtime_r(&seconds, &local);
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

} // namespace
