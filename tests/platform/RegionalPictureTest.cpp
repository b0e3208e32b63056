#include "platform/DateTime.h"
#include "platform/Regional.h"

#include <gtest/gtest.h>

namespace {

// The pictures Windows keeps for the user's regional formats, as several
// locales ship them, in the pattern language of the program's formats.
TEST(Regional, WindowsPicturesBecomePatterns) {
    struct Case {
        const char* picture;
        char symbol;
        const char* pattern;
        char separator;
    } cases[] = {
        {"dd.MM.yyyy", '/', "dd/mm/yyyy", '.'},     // de-DE
        {"M/d/yyyy", '/', "m/d/yyyy", '/'},         // en-US
        {"yyyy-MM-dd", '/', "yyyy/mm/dd", '-'},     // sv-SE
        {"dd/MM/yy", '/', "dd/mm/yy", '/'},         //
        {"HH:mm:ss", ':', "hh:nn:ss", ':'},         // de-DE
        {"h:mm:ss tt", ':', "h:nn:ss ampm", ':'},   // en-US
        {"H.mm.ss", ':', "h:nn:ss", '.'},           // fi-FI
        {"tt hh:mm:ss", ':', "ampm hh:nn:ss", ':'}, // ko-KR
        {"'Date' dd.MM.yy", '/', "\"Date\" dd/mm/yy", '.'},
        {"", '/', "", '/'},
    };
    for (const Case& c : cases) {
        char separator = 0;
        EXPECT_EQ(platform::FromWindowsPicture(c.picture, c.symbol, separator), c.pattern)
            << c.picture;
        EXPECT_EQ(separator, c.separator) << c.picture;
    }
}

// Whatever a picture says, the program reads back what it writes with it.
TEST(Regional, FormatsFromWindowsPicturesRoundTrip) {
    const char* dates[] = {"dd.MM.yyyy", "M/d/yyyy", "yyyy-MM-dd", "dd/MM/yy"};
    const char* times[] = {"HH:mm:ss", "h:mm:ss tt", "H.mm.ss"};
    for (const char* date : dates) {
        for (const char* time : times) {
            platform::RegionalFormats r;
            r.ShortDateFormat = platform::FromWindowsPicture(date, '/', r.DateSeparator);
            r.LongTimeFormat = platform::FromWindowsPicture(time, ':', r.TimeSeparator);
            const double t = platform::EncodeDateTime({2026, 12, 17, 15, 4, 5, 0});
            double back = 0;
            EXPECT_TRUE(platform::TryStrToDateTime(platform::DateTimeToStr(t, r), back, r, 2026))
                << date << " " << time << ": " << platform::DateTimeToStr(t, r);
            EXPECT_DOUBLE_EQ(back, t) << date << " " << time;
        }
    }
}

} // namespace
