/*
 * Checks that the regional formats read from the system follow the locale of the environment, and
 * that a date and time written with them parses back to the same value. Each locale is probed
 * first and set before the formats are read. One that the machine lacks is skipped with a message,
 * not failed.
 */
#include "platform/Regional.h"
#include "platform/DateTime.h"

#include "ScopedLocale.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using test::ScopedLocaleEnv;

bool LocaleAvailable(const char* name) {
    // newlocale returns null for a locale that is not installed, and leaves the program's current
    // locale alone.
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
        const double t = platform::EncodeDateTime({2026, 12, 17, 15, 4, 5, 0});
        // The 17th cannot pass for a month, nor 15 hours for a morning, so swapped fields or a
        // lost "ampm" would show.
        double back = 0;
        EXPECT_TRUE(platform::TryStrToDateTime(platform::DateTimeToStr(t, r), back, r, 2026))
            << c.locale;
        EXPECT_DOUBLE_EQ(back, t) << c.locale;
    }
}

} // namespace
