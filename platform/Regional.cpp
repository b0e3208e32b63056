/*
 * Keeps one set of regional formats for the whole process, behind a mutex, and translates Windows
 * pictures into the program's patterns. The set is created by whichever comes first, a call of
 * Regional or one of SetRegional. The translation touches none of this state: it walks the picture
 * once, collecting literal text until a field, a blank or the end flushes it.
 */
#include "platform/Regional.h"

#include <cctype>
#include <memory>
#include <mutex>

// The process-wide formats; ReadRegionalFromSystem is the OS's part.

namespace platform {

namespace {

struct Store {
    std::mutex Mutex;
    std::unique_ptr<RegionalFormats> Formats;
};

Store& TheStore() {
    static Store store;
    return store;
}

} // namespace

const RegionalFormats& Regional() {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.Mutex);
    // Done under the lock, so threads arriving together cause one read; ReadRegionalFromSystem
    // must not call Regional or SetRegional, as the mutex is not recursive.
    if (!s.Formats)
        s.Formats = std::make_unique<RegionalFormats>(ReadRegionalFromSystem());
    return *s.Formats;
}

std::string FromWindowsPicture(const std::string& picture, char separatorSymbol, char& separator) {
    std::string pattern;
    std::string literal;
    separator = 0;
    auto flushLiteral = [&] {
        if (!literal.empty())
            pattern += '"' + literal + '"';
        literal.clear();
    };
    for (std::size_t i = 0; i < picture.size();) {
        const char c = picture[i];
        if (c == '\'') {
            // 'quoted text', with '' for a quote itself
            std::size_t j = i + 1;
            for (; j < picture.size(); ++j) {
                if (picture[j] != '\'')
                    literal += picture[j];
                else if (j + 1 < picture.size() && picture[j + 1] == '\'')
                    literal += picture[++j];
                else
                    break;
            }
            // Goes past the closing quote; an unclosed one takes the rest of the picture as
            // literal text.
            i = j + 1;
            continue;
        }
        std::size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c)
            ++run;
        std::string field;
        bool known = true;
        switch (c) {
        case 'd':
            field = run == 1 ? "d" : run == 2 ? "dd" : "";
            break;
        case 'M':
            field = run == 1 ? "m" : run == 2 ? "mm" : "";
            break;
        case 'y':
            field = run <= 2 ? "yy" : "yyyy";
            break;
        case 'h':
        case 'H':
            field = run == 1 ? "h" : "hh";
            break;
        case 'm':
            // Minutes become n, since m stands for the month in the result: "h:mm:ss tt" gives
            // "h:nn:ss ampm".
            field = run == 1 ? "n" : "nn";
            break;
        case 's':
            field = run == 1 ? "s" : "ss";
            break;
        case 't':
            field = "ampm";
            break;
        case 'g':
            break;
        default:
            known = false;
            break;
        }
        if (known) {
            if (!field.empty()) {
                flushLiteral();
                pattern += field;
            }
            i += run;
            continue;
        }
        const bool punct = !std::isalnum(static_cast<unsigned char>(c)) && c != ' ';
        // "dd.MM.yyyy" gives "dd/mm/yyyy" with '.' as separator when the symbol is '/'; a
        // different mark later on becomes quoted text.
        if (punct && (separator == 0 || separator == c) && !pattern.empty() && literal.empty()) {
            separator = c;
            pattern += separatorSymbol;
        } else if (c == ' ') {
            flushLiteral();
            pattern += ' ';
        } else {
            literal += c;
        }
        ++i;
    }
    flushLiteral();
    if (separator == 0)
        separator = separatorSymbol;
    return pattern;
}

void SetRegional(const RegionalFormats& formats) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.Mutex);
    // Assigns in place because Regional has handed out references to this object; replacing it
    // would leave them dangling.
    if (s.Formats)
        *s.Formats = formats;
    else
        s.Formats = std::make_unique<RegionalFormats>(formats);
}

} // namespace platform
