#pragma once

#include <cstddef>
#include <string>

// Lower-case hex as the index, the page's tokens and the mail digests write
// it, and the value of one hex digit as quoted-printable and the index read it.

inline std::string HexOf(const unsigned char* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// 0 to 15, or -1 for anything that is not a hex digit (either case).
inline int HexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
