#pragma once

#include "platform/Regional.h"

#include <string>

namespace platform {

// Date-times are day counts since 30 December 1899, midnight, with the time of
// day as the fraction: the representation every stored date of this program
// uses, so files written elsewhere read back unchanged.

struct DateTimeFields {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

double EncodeDateTime(const DateTimeFields& fields);
DateTimeFields DecodeDateTime(double dateTime);

// Formats with the pattern language of the regional settings:
//   d dd m mm yy yyyy h hh n nn s ss z zzz, "c" (short date + long time),
//   "ddddd" (short date), "t"/"tt" (short/long time), am/pm a/p ampm,
//   "/" the date separator, ":" the time separator, '...' and "..." literals.
// "m" right after an hour field means minutes.
std::string FormatDateTime(const std::string& pattern, double dateTime,
                           const platform::RegionalFormats& regional = platform::Regional());

// The regional short date, then, unless hours, minutes and seconds are all
// zero, a blank and the regional long time.
std::string DateTimeToStr(double dateTime,
                          const platform::RegionalFormats& regional = platform::Regional());

// Reads "short date" [blank "long time"] in the order the regional short date
// format gives (day, month, year), with the regional separators. Two-digit years
// fall within fifty years of the current one. False when the text is no date.
bool TryStrToDateTime(const std::string& text, double& result,
                      const platform::RegionalFormats& regional = platform::Regional(),
                      int currentYear = 0);

// What the program stores for a date-time (the settings file's "Last Data
// Send"): DateTimeToStr, but with the year always in four digits. A two-digit
// year cannot tell 1899 from 1999, so the zero date "never" would read back as
// a day in 1999 under a locale whose short date has one (C, C.UTF-8).
std::string DateTimeToStoredStr(double dateTime,
                                const platform::RegionalFormats& regional = platform::Regional());

// Reads what DateTimeToStoredStr wrote, also under other regional settings: the
// regional form first; then the short dates other locales give this program
// (month/day/year, day/month/year, day.month.year, year-month-day, day-month-year,
// year/month/day, each with ":" or "." between the time fields). Where these
// disagree the earliest reading counts, so a schedule transmits rather than
// waits. The zero date as a two-digit-year locale wrote it ("12/30/99") reads
// as 0. False when no form reads the text.
bool TryStoredStrToDateTime(const std::string& text, double& result,
                            const platform::RegionalFormats& regional = platform::Regional(),
                            int currentYear = 0);

} // namespace platform
