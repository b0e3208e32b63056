/*
 * Converts between day-count date-times, calendar fields and text in regional forms. Writing runs
 * from DecodeDateTime into the recursive Format, which walks a pattern field by field; reading
 * runs through ScanDate and ScanTime, which share one position in the text, into EncodeDateTime.
 * The stored-text pair builds on these: it writes four-digit years, and on reading tries the
 * regional form before a list of other locales' forms. Settings arrive as parameters and are
 * changed only in local copies.
 */
#include "platform/DateTime.h"

#include "platform/Clock.h"
#include "platform/Text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

namespace platform {

namespace {

constexpr long long kDaysFrom1970To1899 = 25569; // 1899-12-30 .. 1970-01-01

// Counts days from 1970-01-01, negative before it. The year is taken to start in March, so that a
// leap day is its last day, and years are grouped in eras of 400, each 146097 days long. For
// 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306, day of era 135080; 4
// * 146097 + 135080 - 719468 = 0.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down and
    // keep yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March years and eras. Day 0 gives day of era 135080,
// year of era 369, day of year 306 and month index 10, which is January; January and February then
// add one to the year, giving 1970-01-01.
void CivilFromDays(long long z, int& year, int& month, int& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
    // spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// The month must be 1 to 12, as it indexes the table; ScanDate tests that before it calls.
int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return days[month - 1];
}

std::string Pad(int value, int width) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
    return buffer;
}

// Running out of text before the word ends is a mismatch; an empty word matches anywhere.
bool StartsWithNoCase(const std::string& text, size_t pos, const char* word) {
    for (size_t k = 0; word[k]; ++k) {
        if (pos + k >= text.size() ||
            platform::AsciiLower(text[pos + k]) != platform::AsciiLower(word[k]))
            return false;
    }
    return true;
}

// Looks through the whole pattern ahead of formatting, because the hour field usually stands
// before the marker that makes it a 12-hour one. Markers inside quotes are literal text and do not
// count.
bool PatternHasAmPm(const std::string& pattern) {
    bool quoted = false;
    char quote = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (quoted) {
            if (c == quote)
                quoted = false;
            continue;
        }
        if (c == '"' || c == '\'') {
            quoted = true;
            quote = c;
            continue;
        }
        if (StartsWithNoCase(pattern, i, "am/pm") || StartsWithNoCase(pattern, i, "a/p") ||
            StartsWithNoCase(pattern, i, "ampm"))
            return true;
    }
    return false;
}

// Appends to out, so nested patterns continue the same text. The depth limit stops regional
// formats that refer to themselves through c, t or ddddd from recursing without end: at depth 2, c
// and t are copied as plain letters and ddddd adds nothing.
void Format(std::string& out, const std::string& pattern, const DateTimeFields& f,
            const platform::RegionalFormats& r, int depth) {
    // Decided for this pattern alone; a nested regional format makes its own decision.
    const bool twelveHour = PatternHasAmPm(pattern);
    bool lastWasHour = false;
    size_t i = 0;
    // Counts the letters of the field at i in either case; c must be given in lower case.
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < pattern.size() && platform::AsciiLower(pattern[i + n]) == c)
            ++n;
        return n;
    };
    while (i < pattern.size()) {
        const char c = pattern[i];
        const char lc = static_cast<char>(platform::AsciiLower(c));
        if (c == '"' || c == '\'') {
            const size_t end = pattern.find(c, i + 1);
            // A quote that is not closed makes the rest of the pattern literal.
            const size_t stop = end == std::string::npos ? pattern.size() : end;
            out.append(pattern, i + 1, stop - i - 1);
            i = end == std::string::npos ? pattern.size() : end + 1;
            continue;
        }
        if (lc == 'a') {
            const bool pm = f.Hour >= 12;
            if (StartsWithNoCase(pattern, i, "am/pm")) {
                out += pm ? "pm" : "am";
                // The case of the pattern's first letter sets the case of the marker: AM/PM gives
                // PM, am/pm gives pm. The ampm form below takes the regional strings as they are.
                if (std::isupper(static_cast<unsigned char>(c)))
                    for (size_t k = out.size() - 2; k < out.size(); ++k)
                        out[k] = platform::AsciiUpper(out[k]);
                i += 5;
            } else if (StartsWithNoCase(pattern, i, "a/p")) {
                out += std::isupper(static_cast<unsigned char>(c)) ? (pm ? 'P' : 'A')
                                                                   : (pm ? 'p' : 'a');
                i += 3;
            } else if (StartsWithNoCase(pattern, i, "ampm")) {
                out += pm ? r.TimePMString : r.TimeAMString;
                i += 4;
            } else {
                out += c;
                ++i;
            }
            continue;
        }
        if (lc == 'c' && depth < 2) {
            Format(out, r.ShortDateFormat, f, r, depth + 1);
            // Milliseconds count here, unlike in DateTimeToStr: half a second past midnight still
            // prints a time.
            if (f.Hour || f.Minute || f.Second || f.Millisecond) {
                out += ' ';
                Format(out, r.LongTimeFormat, f, r, depth + 1);
            }
            ++i;
            lastWasHour = false;
            continue;
        }
        if (lc == 't' && depth < 2) {
            const size_t n = run('t');
            // The short time is the long time without its seconds.
            std::string shortTime = r.LongTimeFormat;
            // For example hh:nn:ss becomes hh:nn; a format without this text is used whole.
            const auto sec = shortTime.find(":ss");
            if (sec != std::string::npos)
                shortTime.erase(sec, 3);
            Format(out, n >= 2 ? r.LongTimeFormat : shortTime, f, r, depth + 1);
            i += n;
            continue;
        }
        if (lc == 'd') {
            const size_t n = run('d');
            static const char* dayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
            // The remainder lies between -6 and 6 for dates on either side of 1970, and adding 11
            // (4 for Thursday plus 7) keeps the sum positive. Day 0 gives index 4, Thursday; day
            // -1 gives 10 % 7 = 3, Wednesday.
            const long long days = DaysFromCivil(f.Year, f.Month, f.Day);
            const int weekday =
                static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
            if (n == 1)
                out += std::to_string(f.Day);
            else if (n == 2)
                out += Pad(f.Day, 2);
            else if (n == 3)
                out += std::string(dayNames[weekday]).substr(0, 3);
            else if (n == 4)
                out += dayNames[weekday];
            else if (depth < 2)
                Format(out, r.ShortDateFormat, f, r, depth + 1);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (lc == 'm') {
            const size_t n = run('m');
            static const char* monthNames[] = {"January",   "February", "March",    "April",
                                               "May",       "June",     "July",     "August",
                                               "September", "October",  "November", "December"};
            // Separators and literals leave lastWasHour set, so the mm in hh:mm prints minutes.
            // Three or more letters are a month name even after an hour.
            if (lastWasHour && n <= 2) {
                out += n == 1 ? std::to_string(f.Minute) : Pad(f.Minute, 2);
            } else if (n == 1) {
                out += std::to_string(f.Month);
            } else if (n == 2) {
                out += Pad(f.Month, 2);
            } else if (n == 3) {
                out += std::string(monthNames[f.Month - 1]).substr(0, 3);
            } else {
                out += monthNames[f.Month - 1];
            }
            i += n;
            lastWasHour = false;
            continue;
        }
        if (lc == 'y') {
            const size_t n = run('y');
            out += n <= 2 ? Pad(f.Year % 100, 2) : Pad(f.Year, 4);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (lc == 'h') {
            const size_t n = run('h');
            int hour = f.Hour;
            if (twelveHour) {
                // Hours 0 and 12 both print as 12, and 15 prints as 3.
                hour %= 12;
                if (hour == 0)
                    hour = 12;
            }
            out += n == 1 ? std::to_string(hour) : Pad(hour, 2);
            i += n;
            lastWasHour = true;
            continue;
        }
        if (lc == 'n') {
            const size_t n = run('n');
            out += n == 1 ? std::to_string(f.Minute) : Pad(f.Minute, 2);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (lc == 's') {
            const size_t n = run('s');
            out += n == 1 ? std::to_string(f.Second) : Pad(f.Second, 2);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (lc == 'z') {
            const size_t n = run('z');
            out += n >= 3 ? Pad(f.Millisecond, 3) : std::to_string(f.Millisecond);
            i += n;
            continue;
        }
        if (c == '/') {
            out += r.DateSeparator;
            ++i;
            continue;
        }
        if (c == ':') {
            out += r.TimeSeparator;
            ++i;
            continue;
        }
        out += c;
        ++i;
    }
}

// Reads up to maxDigits digits; false when there is none.
bool ReadNumber(const std::string& s, size_t& pos, int& value, size_t maxDigits = 9) {
    size_t start = pos;
    value = 0;
    while (pos < s.size() && pos - start < maxDigits &&
           std::isdigit(static_cast<unsigned char>(s[pos])))
        value = value * 10 + (s[pos++] - '0');
    return pos > start;
}

void SkipBlanks(const std::string& s, size_t& pos) {
    while (pos < s.size() && s[pos] == ' ')
        ++pos;
}

// Moves pos past the date and fills only the date fields of f, and those only once the whole date
// has proved valid. On failure pos may already have moved.
bool ScanDate(const std::string& s, size_t& pos, const platform::RegionalFormats& r,
              int currentYear, DateTimeFields& f) {
    // The order of day, month and year follows the first letters of the format.
    std::string order;
    // Only the first appearance of each letter counts: dd.mm.yyyy gives dmy. A format that lacks
    // one of the three falls back to mdy.
    for (char c : r.ShortDateFormat) {
        const char lc = static_cast<char>(platform::AsciiLower(c));
        if ((lc == 'd' || lc == 'm' || lc == 'y') && order.find(lc) == std::string::npos)
            order += lc;
    }
    if (order.size() != 3)
        order = "mdy";
    int numbers[3] = {0, 0, 0};
    int count = 0;
    int yearDigits = 0;
    SkipBlanks(s, pos);
    for (; count < 3; ++count) {
        if (count > 0) {
            // A missing separator ends the date; after two numbers that is still a date, after one
            // it is not.
            if (pos >= s.size() || s[pos] != r.DateSeparator)
                break;
            ++pos;
        }
        const size_t before = pos;
        if (!ReadNumber(s, pos, numbers[count], 4))
            return false;
        // The digits typed, not the value, tell a short year from a full one: 24 is put into a
        // century, 0024 stays year 24.
        if (order[count] == 'y')
            yearDigits = static_cast<int>(pos - before);
    }
    if (count < 2)
        return false;
    int day = 0, month = 0, year = 0;
    if (count == 3) {
        for (int k = 0; k < 3; ++k) {
            if (order[k] == 'd')
                day = numbers[k];
            else if (order[k] == 'm')
                month = numbers[k];
            else
                year = numbers[k];
        }
        if (yearDigits <= 2) {
            // Places the year in the hundred years that start fifty before the current one. With
            // 2024 the base is 1974: 74 becomes 1974, while 73 becomes 1973, lies below the base
            // and moves to 2073.
            const int base = currentYear - 50;
            year += base / 100 * 100;
            if (year < base)
                year += 100;
        }
    } else {
        // Two numbers: day and month in their order, the year is the current one.
        const std::string dm = order.substr(0, order.find('y')) + order.substr(order.find('y') + 1);
        day = dm[0] == 'd' ? numbers[0] : numbers[1];
        month = dm[0] == 'd' ? numbers[1] : numbers[0];
        year = currentYear;
    }
    // The month test must stay ahead of DaysInMonth, which indexes a table with it.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    f.Year = year;
    f.Month = month;
    f.Day = day;
    return true;
}

// Reads one to three numbers, so an hour alone is enough, then an optional fraction and an
// optional AM or PM marker. The time fields of f are set only on success.
bool ScanTime(const std::string& s, size_t& pos, const platform::RegionalFormats& r,
              DateTimeFields& f) {
    SkipBlanks(s, pos);
    int parts[3] = {0, 0, 0};
    int count = 0;
    for (; count < 3; ++count) {
        if (count > 0) {
            if (pos >= s.size() || s[pos] != r.TimeSeparator)
                break;
            ++pos;
        }
        if (!ReadNumber(s, pos, parts[count], 2))
            return false;
    }
    int ms = 0;
    if (count == 3 && pos < s.size() && s[pos] == r.DecimalSeparator) {
        ++pos;
        if (!ReadNumber(s, pos, ms, 3))
            return false;
    }
    SkipBlanks(s, pos);
    int hour = parts[0];
    bool hasMarker = false, pm = false;
    auto marker = [&](const std::string& word) {
        // An empty regional marker has to be ruled out, since it would match at any position.
        return !word.empty() && StartsWithNoCase(s, pos, word.c_str());
    };
    if (marker(r.TimeAMString) || marker("AM")) {
        hasMarker = true;
        // The regional marker is tried first, so that its own length is skipped; the English one
        // is accepted under all settings.
        pos += marker(r.TimeAMString) ? r.TimeAMString.size() : 2;
    } else if (marker(r.TimePMString) || marker("PM")) {
        hasMarker = pm = true;
        pos += marker(r.TimePMString) ? r.TimePMString.size() : 2;
    }
    if (hasMarker) {
        if (hour < 1 || hour > 12)
            return false;
        // 12 am becomes 0, 12 pm stays 12 and 3 pm becomes 15.
        hour = hour % 12 + (pm ? 12 : 0);
    }
    if (hour > 23 || parts[1] > 59 || parts[2] > 59)
        return false;
    f.Hour = hour;
    f.Minute = parts[1];
    f.Second = parts[2];
    f.Millisecond = ms;
    return true;
}

} // namespace

// Does not check the fields; they must form a real date and time. 1899-12-29 06:00 is day -1 with
// a fraction of 0.25 and is stored as -1.25, not -0.75.
double EncodeDateTime(const DateTimeFields& f) {
    const long long days =
        DaysFromCivil(f.Year, static_cast<unsigned>(f.Month), static_cast<unsigned>(f.Day)) +
        kDaysFrom1970To1899;
    const double time =
        (((f.Hour * 60.0 + f.Minute) * 60.0 + f.Second) * 1000.0 + f.Millisecond) / 86400000.0;
    // Before 1899-12-30 the fraction still counts forward in time, in magnitude.
    return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

DateTimeFields DecodeDateTime(double dateTime) {
    DateTimeFields f;
    // The limit keeps the conversions to integers below within range; a value that is not finite
    // or lies beyond it decodes to the default fields, 1899-12-30 at midnight.
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3.0e6)
        return f;
    double whole = std::trunc(dateTime);
    // The magnitude of the fraction is the time of day on both sides of zero: -1.25 is 06:00 on
    // day -1. Rounding to whole milliseconds absorbs the small error a binary fraction carries.
    long long ms = std::llround(std::fabs(dateTime - whole) * 86400000.0);
    if (ms >= 86400000) {
        ms -= 86400000;
        whole += dateTime >= 0 ? 1 : -1;
    }
    CivilFromDays(static_cast<long long>(whole) - kDaysFrom1970To1899, f.Year, f.Month, f.Day);
    f.Hour = static_cast<int>(ms / 3600000);
    f.Minute = static_cast<int>(ms / 60000 % 60);
    f.Second = static_cast<int>(ms / 1000 % 60);
    f.Millisecond = static_cast<int>(ms % 1000);
    return f;
}

std::string FormatDateTime(const std::string& pattern, double dateTime,
                           const platform::RegionalFormats& regional) {
    std::string out;
    Format(out, pattern, DecodeDateTime(dateTime), regional, 0);
    return out;
}

std::string DateTimeToStr(double dateTime, const platform::RegionalFormats& regional) {
    const DateTimeFields f = DecodeDateTime(dateTime);
    std::string out;
    // Starting at depth 1 leaves room for one nested level inside the regional formats.
    Format(out, regional.ShortDateFormat, f, regional, 1);
    if (f.Hour || f.Minute || f.Second) {
        out += ' ';
        Format(out, regional.LongTimeFormat, f, regional, 1);
    }
    return out;
}

// The whole text must be used up, apart from blanks, and result is written only on success. A
// currentYear of zero or less is taken from the clock.
bool TryStrToDateTime(const std::string& text, double& result,
                      const platform::RegionalFormats& regional, int currentYear) {
    if (currentYear <= 0)
        currentYear = DecodeDateTime(platform::Now()).Year;
    DateTimeFields f;
    size_t pos = 0;
    if (!ScanDate(text, pos, regional, currentYear, f))
        return false;
    SkipBlanks(text, pos);
    // A date alone is complete; the time fields then keep their default of midnight.
    if (pos < text.size()) {
        if (!ScanTime(text, pos, regional, f))
            return false;
        SkipBlanks(text, pos);
        if (pos != text.size())
            return false;
    }
    result = EncodeDateTime(f);
    return true;
}

namespace {

// The pattern with every year field of one or two letters made four letters.
std::string WithFourDigitYear(const std::string& pattern, bool fourDigits) {
    // With fourDigits unset, year fields of every length become yy instead.
    std::string out;
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '"' || c == '\'') {
            const size_t end = pattern.find(c, i + 1);
            const size_t stop = end == std::string::npos ? pattern.size() : end + 1;
            // A quoted literal is copied with its quotes, so a y inside it is not taken for a
            // year.
            out.append(pattern, i, stop - i);
            i = stop;
            continue;
        }
        if (platform::AsciiLower(c) == 'y') {
            size_t n = 0;
            while (i + n < pattern.size() && platform::AsciiLower(pattern[i + n]) == 'y')
                ++n;
            out += fourDigits ? (n <= 2 ? std::string("yyyy") : pattern.substr(i, n)) : "yy";
            i += n;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// The fields not set here, such as the long time format, keep their defaults.
platform::RegionalFormats FormatOf(const char* shortDate, char dateSeparator, char timeSeparator) {
    platform::RegionalFormats r;
    r.ShortDateFormat = shortDate;
    r.DateSeparator = dateSeparator;
    r.TimeSeparator = timeSeparator;
    return r;
}

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ')
        ++b;
    while (e > b && s[e - 1] == ' ')
        --e;
    return s.substr(b, e - b);
}

} // namespace

std::string DateTimeToStoredStr(double dateTime, const platform::RegionalFormats& regional) {
    // The year is widened in a copy, so the caller's settings stay as they are.
    platform::RegionalFormats r = regional;
    r.ShortDateFormat = WithFourDigitYear(r.ShortDateFormat, true);
    return DateTimeToStr(dateTime, r);
}

// Tries three things in turn: the zero date with a two-digit year, the regional form, then the
// other forms. When it returns false, result is left untouched.
bool TryStoredStrToDateTime(const std::string& text, double& result,
                            const platform::RegionalFormats& regional, int currentYear) {
    std::vector<platform::RegionalFormats> forms{regional};
    for (const char timeSeparator : {':', '.'}) {
        // The slash in these patterns stands for whatever date separator is passed beside it, so
        // yyyy/mm/dd with a hyphen reads 2024-05-01.
        forms.push_back(FormatOf("mm/dd/yyyy", '/', timeSeparator));
        forms.push_back(FormatOf("dd/mm/yyyy", '/', timeSeparator));
        forms.push_back(FormatOf("dd/mm/yyyy", '.', timeSeparator));
        forms.push_back(FormatOf("yyyy/mm/dd", '-', timeSeparator));
        forms.push_back(FormatOf("dd/mm/yyyy", '-', timeSeparator));
        forms.push_back(FormatOf("yyyy/mm/dd", '/', timeSeparator));
    }
    const std::string trimmed = TrimBlanks(text);
    for (const platform::RegionalFormats& form : forms) {
        // This must come before the normal reading, which would take 12/30/99 for a day in 1999.
        // Zero is written in each form with a two-digit year and compared with the whole text, so
        // the same date followed by a time does not match.
        platform::RegionalFormats twoDigits = form;
        twoDigits.ShortDateFormat = WithFourDigitYear(form.ShortDateFormat, false);
        if (trimmed == DateTimeToStr(0, twoDigits)) {
            result = 0;
            return true;
        }
    }
    // A regional reading is final, even where another form would give an earlier date.
    if (TryStrToDateTime(text, result, regional, currentYear))
        return true;
    bool found = false;
    // Starts at 1 because the regional form at 0 has just failed. Where the regional separator is
    // a dot, 03/04/2024 reads as 4 March by month first and 3 April by day first, and 4 March is
    // kept; 13/04/2024 fits only day first.
    for (size_t k = 1; k < forms.size(); ++k) {
        double value = 0;
        if (TryStrToDateTime(text, value, forms[k], currentYear) && (!found || value < result)) {
            result = value;
            found = true;
        }
    }
    return found;
}

} // namespace platform
