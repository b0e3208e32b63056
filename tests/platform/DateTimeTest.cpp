/*
 * Checks the conversions between calendar fields, a day number held in a double, and text. The
 * number counts days from 30 December 1899, with the time of day as its fraction. Three sets of
 * regional formats, differing in field order, separators and 12 or 24 hour clock, are passed in
 * explicitly, so the results do not hang on the settings of the machine. Parsing also takes the
 * current year as an argument, which keeps the cases valid in later years.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

namespace {

// In the patterns "/" and ":" only mark where a separator goes; the separator fields supply the
// character, so "dd/mm/yyyy" gives 07.03.2026.
platform::RegionalFormats German() {
    platform::RegionalFormats r;
    r.ShortDateFormat = "dd/mm/yyyy";
    r.LongTimeFormat = "hh:nn:ss";
    r.DateSeparator = '.';
    r.TimeSeparator = ':';
    r.DecimalSeparator = ',';
    return r;
}

// Month first, without leading zeros, and a 12 hour clock: 14:05:09 on 7 March is written 3/7/2026
// 2:05:09 PM.
platform::RegionalFormats American() {
    platform::RegionalFormats r;
    r.ShortDateFormat = "m/d/yyyy";
    r.LongTimeFormat = "h:nn:ss ampm";
    r.DateSeparator = '/';
    r.TimeSeparator = ':';
    return r;
}

// The time separator here is the dot that German() uses between date fields, so code that assumes
// fixed separators fails with one of the two.
platform::RegionalFormats Iso() {
    platform::RegionalFormats r;
    r.ShortDateFormat = "yyyy/mm/dd";
    r.LongTimeFormat = "hh:nn:ss";
    r.DateSeparator = '-';
    r.TimeSeparator = '.';
    return r;
}

// Before day 0 the fraction still counts forward from midnight while the sign covers the whole
// number: 06:00 on 29 December 1899 is day -1 with a quarter, written -1.25 and not -0.75.
TEST(DateTime, EncodeDecodeKnownDays) {
    struct Case {
        platform::DateTimeFields f;
        double expected;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},     {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
        {{2000, 2, 29, 12, 0, 0, 0}, 36585.5}, {{2025, 1, 1, 6, 0, 0, 0}, 45658.25},
        {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(platform::EncodeDateTime(c.f), c.expected)
            << c.f.Year << "-" << c.f.Month << "-" << c.f.Day;
        const platform::DateTimeFields back = platform::DecodeDateTime(c.expected);
        EXPECT_EQ(back.Year, c.f.Year);
        EXPECT_EQ(back.Month, c.f.Month);
        EXPECT_EQ(back.Day, c.f.Day);
        EXPECT_EQ(back.Hour, c.f.Hour);
    }
}

TEST(DateTime, DecodeRoundsMillisecondsAcrossMidnight) {
    // 23:59:59.9996 rounds to the next midnight, not to a 24th hour.
    const platform::DateTimeFields f = platform::DecodeDateTime(45658.0 + 86399999.6 / 86400000.0);
    // Day 45658 is 1 January 2025, so the carry shows as day 2.
    EXPECT_EQ(f.Day, 2);
    EXPECT_EQ(f.Hour, 0);
    EXPECT_EQ(f.Millisecond, 0);
}

TEST(DateTime, FormatPatterns) {
    // Single-digit fields show which codes pad with zeros. "mm" is the month, but the minute after
    // an hour ("hh:mm" gives 14:05), and quoted text keeps its own slash and colon.
    const double t = platform::EncodeDateTime({2026, 3, 7, 14, 5, 9, 42});
    struct Case {
        const char* pattern;
        platform::RegionalFormats regional;
        const char* expected;
    } cases[] = {
        {"dd/mm/yy\" \"hh:nn:ss\".\"zzz", German(), "07.03.26 14:05:09.042"},
        {"dd/mm/yy\" \"hh:nn:ss", Iso(), "07-03-26 14.05.09"},
        {"d/m/yyyy h:n:s z", German(), "7.3.2026 14:5:9 42"},
        {"h:nn am/pm", German(), "2:05 pm"},
        {"hh:nn AM/PM", German(), "02:05 PM"},
        {"h a/p", German(), "2 p"},
        {"hh:mm", German(), "14:05"},
        {"'lit:/'yyyy", German(), "lit:/2026"},
        {"c", American(), "3/7/2026 2:05:09 PM"},
        {"ddddd tt", German(), "07.03.2026 14:05:09"},
        {"dddd mmm", German(), "Saturday Mar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::FormatDateTime(c.pattern, t, c.regional), c.expected) << c.pattern;
}

TEST(DateTime, DateTimeToStrOmitsMidnight) {
    // The 500 milliseconds do not count: the time is left out when hour, minute and second are all
    // zero.
    EXPECT_EQ(
        platform::DateTimeToStr(platform::EncodeDateTime({2026, 12, 1, 0, 0, 0, 500}), German()),
        "01.12.2026");
    EXPECT_EQ(
        platform::DateTimeToStr(platform::EncodeDateTime({2026, 12, 1, 0, 0, 1, 0}), German()),
        "01.12.2026 00:00:01");
    // The 999 milliseconds are cut off, not rounded up to second 6.
    EXPECT_EQ(
        platform::DateTimeToStr(platform::EncodeDateTime({2026, 12, 1, 23, 4, 5, 999}), American()),
        "12/1/2026 11:04:05 PM");
}

TEST(DateTime, ParseRoundTripsWhatItWrites) {
    const platform::RegionalFormats formats[] = {German(), American(), Iso()};
    // The samples have no milliseconds because the text drops them. The midnight sample is written
    // as a date alone and must still read back.
    const platform::DateTimeFields samples[] = {{2026, 12, 17, 0, 0, 0, 0},
                                                {2026, 1, 31, 23, 59, 59, 0},
                                                {1999, 7, 4, 12, 0, 0, 0},
                                                {2030, 2, 28, 0, 30, 0, 0}};
    for (const auto& r : formats) {
        for (const auto& s : samples) {
            const double t = platform::EncodeDateTime(s);
            const std::string text = platform::DateTimeToStr(t, r);
            double back = -1;
            ASSERT_TRUE(platform::TryStrToDateTime(text, back, r, 2026)) << text;
            EXPECT_DOUBLE_EQ(back, t) << text;
        }
    }
}

TEST(DateTime, ParseRejectsWhatIsNoDate) {
    // Among these, 2026 is no leap year, the slash is not the German separator, and a valid date
    // and time followed by more text is refused as a whole.
    const char* bad[] = {
        "",           "garbage",         "32.01.2026",          "29.02.2026",
        "01.13.2026", "01/02/2026",      "01.02.2026 25:00:00", "01.02.2026 12:00:00 trailing",
        "1.",         "01.02.2026 12:61"};
    for (const char* text : bad) {
        double t = 0;
        EXPECT_FALSE(platform::TryStrToDateTime(text, t, German(), 2026)) << text;
    }
}

// With 2026 as the current year, 26 is read as 2026 but 80 as 1980. A date without a year takes
// the current one, and 12:30 AM is half past midnight, hour 0.
TEST(DateTime, ParseTwoDigitYearsAndTwoFieldDates) {
    double t = 0;
    ASSERT_TRUE(platform::TryStrToDateTime("17.12.26", t, German(), 2026));
    EXPECT_EQ(platform::DecodeDateTime(t).Year, 2026);
    ASSERT_TRUE(platform::TryStrToDateTime("17.12.80", t, German(), 2026));
    EXPECT_EQ(platform::DecodeDateTime(t).Year, 1980);
    ASSERT_TRUE(platform::TryStrToDateTime("17.12", t, German(), 2026));
    EXPECT_EQ(platform::DecodeDateTime(t).Year, 2026);
    ASSERT_TRUE(platform::TryStrToDateTime("12/17/26 12:30 AM", t, American(), 2026));
    const platform::DateTimeFields f = platform::DecodeDateTime(t);
    EXPECT_EQ(f.Day, 17);
    EXPECT_EQ(f.Hour, 0);
    EXPECT_EQ(f.Minute, 30);
}

} // namespace
