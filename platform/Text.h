#pragma once

#include <string>

namespace platform {

// The text without blanks and control characters at either end, as the OS's
// own APIs trim the values they hand out (registry, WMI, configuration files).
inline std::string TrimBlanksAndControls(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    return text.substr(begin, end - begin);
}

// Case folding for names, keys, masks and protocol words: ASCII letters only,
// the same in every locale (the C library's tolower follows the locale, and
// under a Turkish one "I" does not become "i").
inline char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}
inline std::string AsciiLowerCopy(std::string text) {
    for (char& c : text)
        c = AsciiLower(c);
    return text;
}
inline std::string AsciiUpperCopy(std::string text) {
    for (char& c : text)
        c = AsciiUpper(c);
    return text;
}
inline bool EqualAsciiNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

} // namespace platform
