/*
 * Reads the system's date, time and number conventions into RegionalFormats.
 * ReadRegionalFromSystem copies the strftime formats out of a locale, and FromStrftime rewrites
 * each one as a pattern plus the separator character it found. Patterns hold a neutral symbol, '/'
 * for dates and ':' for times, while the real character is kept beside them. Whatever the locale
 * leaves empty keeps its default.
 */
#include "platform/Regional.h"

#include <cctype>
#include <langinfo.h>
#include <locale.h>

namespace platform {

namespace {

struct Converted {
    std::string Pattern;
    // Zero means no separator found yet; FromStrftime puts sepSymbol here before returning if it
    // stays that way.
    char Separator = 0;
};

// Turns a strftime format into our pattern language. The first punctuation
// between two fields becomes the separator and is written as sepSymbol.
Converted FromStrftime(const std::string& fmt, const std::string& ampmExpansion, char sepSymbol) {
    Converted out;
    std::string literal;
    // Literal text is gathered and written in quotes, so that its letters are not read as field
    // codes. It must be flushed before anything else is appended, or the order would change.
    auto flushLiteral = [&] {
        if (literal.empty())
            return;
        out.Pattern += '"' + literal + '"';
        literal.clear();
    };
    auto field = [&](const std::string& code) {
        flushLiteral();
        out.Pattern += code;
    };
    for (size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c != '%') {
            const bool punct = !std::isalnum(static_cast<unsigned char>(c)) && c != ' ';
            // Punctuation counts as a separator only after something was written and with no
            // literal text waiting. With '/' as sepSymbol, "%d.%m.%Y" becomes "dd/mm/yyyy" with
            // separator '.'. A second kind of punctuation is kept as text: "%d.%m,%Y" becomes
            // dd/mm","yyyy.
            if (punct && (out.Separator == 0 || out.Separator == c) && !out.Pattern.empty() &&
                literal.empty()) {
                out.Separator = c;
                out.Pattern += sepSymbol;
            } else if (c == ' ') {
                flushLiteral();
                out.Pattern += ' ';
            } else {
                literal += c;
            }
            continue;
        }
        // A lone '%' at the end is dropped.
        if (++i >= fmt.size())
            break;
        char code = fmt[i];
        bool unpadded = false;
        // One flag or modifier may stand before the code. Only '-' and '_' choose the short field,
        // so "%-d" gives "d" but "%0d" gives "dd".
        if ((code == '-' || code == '_' || code == '0' || code == 'E' || code == 'O') &&
            i + 1 < fmt.size()) {
            unpadded = code == '-' || code == '_';
            code = fmt[++i];
        }
        switch (code) {
        case 'd':
            field(unpadded ? "d" : "dd");
            break;
        case 'e':
            field("d");
            break;
        case 'm':
            field(unpadded ? "m" : "mm");
            break;
        case 'y':
            field("yy");
            break;
        case 'Y':
            field("yyyy");
            break;
        case 'H':
            field(unpadded ? "h" : "hh");
            break;
        case 'k':
            field("h");
            break;
        case 'I':
            field(unpadded ? "h" : "hh");
            break;
        case 'l':
            field("h");
            break;
        case 'M':
            // Minutes are "nn" because "mm" already stands for the month.
            field("nn");
            break;
        case 'S':
            field("ss");
            break;
        case 'p':
        case 'P':
            field("ampm");
            break;
        case 'D': {
            Converted sub = FromStrftime("%m/%d/%y", "", sepSymbol);
            field(sub.Pattern);
            // A separator found earlier in the format wins over the one this shorthand implies.
            if (!out.Separator)
                out.Separator = '/';
            break;
        }
        case 'F': {
            Converted sub = FromStrftime("%Y-%m-%d", "", sepSymbol);
            field(sub.Pattern);
            if (!out.Separator)
                out.Separator = '-';
            break;
        }
        case 'T': {
            field(std::string("hh") + sepSymbol + "nn" + sepSymbol + "ss");
            if (!out.Separator)
                out.Separator = ':';
            break;
        }
        case 'R': {
            field(std::string("hh") + sepSymbol + "nn");
            if (!out.Separator)
                out.Separator = ':';
            break;
        }
        case 'r': {
            // The locale's own twelve-hour format is converted in turn; without one the default
            // here gives "hh:nn:ss ampm" when sepSymbol is ':'.
            Converted sub =
                FromStrftime(ampmExpansion.empty() ? "%I:%M:%S %p" : ampmExpansion, "", sepSymbol);
            field(sub.Pattern);
            if (!out.Separator)
                out.Separator = sub.Separator;
            break;
        }
        case '%':
            literal += '%';
            break;
        case 'n':
        case 't':
            literal += ' ';
            break;
        default:
            break; // names of days and months have no place in a short format
        }
    }
    flushLiteral();
    if (out.Separator == 0)
        out.Separator = sepSymbol;
    return out;
}

} // namespace

RegionalFormats ReadRegionalFromSystem() {
    RegionalFormats r;
    locale_t loc = newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (!loc)
        loc = newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    // With not even the C locale to be had, the caller gets the defaults.
    if (!loc)
        return r;
    // The texts are copied into strings because the pointers may not outlive freelocale.
    const std::string dateFmt = nl_langinfo_l(D_FMT, loc);
    const std::string timeFmt = nl_langinfo_l(T_FMT, loc);
    const std::string ampmFmt = nl_langinfo_l(T_FMT_AMPM, loc);
    const std::string am = nl_langinfo_l(AM_STR, loc);
    const std::string pm = nl_langinfo_l(PM_STR, loc);
    const std::string decimal = nl_langinfo_l(RADIXCHAR, loc);
    freelocale(loc);

    const Converted date = FromStrftime(dateFmt, ampmFmt, '/');
    const Converted time = FromStrftime(timeFmt, ampmFmt, ':');
    if (!date.Pattern.empty()) {
        r.ShortDateFormat = date.Pattern;
        r.DateSeparator = date.Separator;
    }
    if (!time.Pattern.empty()) {
        r.LongTimeFormat = time.Pattern;
        r.TimeSeparator = time.Separator;
    }
    if (!am.empty())
        r.TimeAMString = am;
    if (!pm.empty())
        r.TimePMString = pm;
    // A decimal sign of several bytes does not fit the single character taken here, so the default
    // stays.
    if (decimal.size() == 1)
        r.DecimalSeparator = decimal[0];
    return r;
}

} // namespace platform
