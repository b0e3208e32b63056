// The regional formats as Windows keeps them for the user's locale. CTest
// starts this program once per locale (Wine takes the locale from LANG) and
// names the locale it chose in EMAILCLIENT_EXPECTED_LOCALE.
#include "platform/Regional.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <windows.h>

namespace {

TEST(RegionalWindows, TheFormatsFollowTheUsersLocale) {
    const struct {
        const char* Locale;
        std::set<std::string> Date;
        char DateSeparator;
        const char* Time;
        char TimeSeparator;
        char Decimal;
    } cases[] = {
        // Windows 10: "dd.MM.yyyy" (Wine 8: "d.M.yyyy"), "HH:mm:ss", ","
        {"de-DE", {"dd/mm/yyyy", "d/m/yyyy"}, '.', "hh:nn:ss", ':', ','},
        // "M/d/yyyy", "h:mm:ss tt", "."
        {"en-US", {"m/d/yyyy"}, '/', "h:nn:ss ampm", ':', '.'},
    };
    const char* expected = std::getenv("EMAILCLIENT_EXPECTED_LOCALE");
    ASSERT_NE(expected, nullptr) << "run through ctest, which picks the locale";
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    ASSERT_GT(GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 0);
    const std::wstring wide(name);
    const std::string locale(wide.begin(), wide.end()); // locale names are ASCII
    ASSERT_EQ(locale, expected);

    const platform::RegionalFormats r = platform::ReadRegionalFromSystem();
    for (const auto& c : cases) {
        if (locale != c.Locale)
            continue;
        EXPECT_TRUE(c.Date.count(r.ShortDateFormat)) << r.ShortDateFormat;
        EXPECT_EQ(r.DateSeparator, c.DateSeparator);
        EXPECT_EQ(r.LongTimeFormat, c.Time);
        EXPECT_EQ(r.TimeSeparator, c.TimeSeparator);
        EXPECT_EQ(r.DecimalSeparator, c.Decimal);
        return;
    }
    FAIL() << "no expectations for " << locale;
}

} // namespace
