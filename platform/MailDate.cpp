/*
 * Turns a moment and a zone offset into a fixed-form mail date and back, by integer arithmetic
 * alone. The writer shifts the moment into local time, splits it into days and seconds and
 * converts the days to a calendar date. The reader reverses this, then calls the writer and
 * accepts the text only if both agree.
 */
#include "platform/MailDate.h"

#include <cstdio>

namespace platform {

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back; no time
// zone database, so the same on every system.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so that a leap day falls last: January 1970 counts as month 10 of
    // 1969.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * month + 2) / 5 is the number of days before a month counted from March as 0: 31 for
    // April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365; on the era's last day, 146096, the final
    // term gives 145999 / 365 = 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds down where / rounds towards zero: -3600 over 86400 gives -1, which leaves 82800 seconds
// (23:00) of the day before.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

} // namespace

std::string MailDateText(std::int64_t unixTime, int offsetMinutes) {
    const std::int64_t local = unixTime + static_cast<std::int64_t>(offsetMinutes) * 60;
    const std::int64_t days = FloorDiv(local, 86400);
    const std::int64_t seconds = local - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    // days % 7 can be as low as -6; adding 11 (Thursday's 4 plus 7) keeps the index positive: day
    // -1 gives 3, Wednesday.
    const int weekday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    const int absOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04lld %02d:%02d:%02d %c%02d%02d", kDays[weekday], day,
                  kMonths[month - 1], static_cast<long long>(year), static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60), offsetMinutes < 0 ? '-' : '+',
                  absOffset / 60, absOffset % 60);
    return buffer;
}

bool ReadMailDate(const std::string& text, std::int64_t& unixTime, int& offsetMinutes) {
    // "Www, DD Mmm YYYY HH:MM:SS +HHMM": 31 characters, nothing else.
    if (text.size() != 31)
        return false;
    auto number = [&](std::size_t at, std::size_t digits, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m)
        if (text.compare(8, 3, kMonths[m]) == 0)
            month = m + 1;
    if (month == 0 || !number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) ||
        !number(20, 2, minute) || !number(23, 2, second) || !number(27, 2, zoneHours) || !number(29, 2, zoneMinutes) ||
        (text[26] != '+' && text[26] != '-') || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 ||
        zoneMinutes > 59)
        return false;
    // Both results are set before the final comparison, so a false return can leave them changed.
    // A zone of -0000 gives offset 0, which is written back as +0000, so that text is refused.
    offsetMinutes = (zoneHours * 60 + zoneMinutes) * (text[26] == '-' ? -1 : 1);
    unixTime = DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second -
               static_cast<std::int64_t>(offsetMinutes) * 60;
    // The separators, the day name, a day past the month's end ("31 Feb"):
    // whatever the form would not have written is not read.
    return MailDateText(unixTime, offsetMinutes) == text;
}

} // namespace platform
