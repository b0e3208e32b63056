/*
 * Turns raw bytes into UTF-8 text and sorts code points into classes. DecodeUtf8 is the one
 * decoder: IsValidUtf8 and VisibleUtf8 step through their input by the length it returns and take
 * 0 as a bad byte. The character tests at the end work on decoded code points, not on bytes, and
 * nothing here keeps state between calls.
 */
#include "receiver/mail/Utf8.h"

// `at` must lie below text.size(), as the lead byte is read before any check. `code` is written
// only on success.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    if (c < 0x80) {
        code = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        length = 2;
        value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        value = c & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto d = static_cast<unsigned char>(text[at + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        value = (value << 6) | (d & 0x3F);
    }
    // Indexed by length: the smallest code point that needs so many bytes. C0 80 decodes to 0 with
    // length 2, below 0x80, and is refused; ED A0 80 gives 0xD800, a surrogate, and is refused as
    // well.
    static const char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    code = value;
    return length;
}

bool IsValidUtf8(std::string_view text) {
    char32_t code = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = DecodeUtf8(text, i, code);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

bool NeedsVisibleUtf8(std::string_view text) {
    return text.find('\0') != std::string_view::npos || !IsValidUtf8(text);
}

std::string VisibleUtf8(std::string_view bytes) {
    if (!NeedsVisibleUtf8(bytes))
        return std::string(bytes);
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + 16);
    char32_t code = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = DecodeUtf8(bytes, i, code);
        // Only one byte is escaped before decoding starts again, so a broken sequence does not
        // swallow the good text after it: E2 82 41 becomes "\xE2\x82A".
        if (length == 0 || code == 0) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool IsControlCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool IsHiddenCharacter(char32_t c) {
    struct Range {
        char32_t First, Last;
    };
    static constexpr Range kHidden[] = {
        {0x00AD, 0x00AD},   // soft hyphen
        {0x034F, 0x034F},   // combining grapheme joiner
        {0x0600, 0x0605},   // Arabic signs spanning numbers
        {0x061C, 0x061C},   // Arabic letter mark
        {0x06DD, 0x06DD},   {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
        {0x115F, 0x1160},   // Hangul fillers
        {0x17B4, 0x17B5},   // Khmer inherent vowels
        {0x180B, 0x180F},   // Mongolian variation selectors and vowel separator
        {0x200B, 0x200F},   // zero-width space, joiners, left-to-right and right-to-left marks
        {0x2028, 0x202E},   // line and paragraph separators, embeddings, overrides
        {0x2060, 0x206F},   // word joiner, invisible operators, isolates
        {0x3164, 0x3164},   // Hangul filler
        {0xFE00, 0xFE0F},   // variation selectors
        {0xFEFF, 0xFEFF},   // byte order mark
        {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
        {0xFFF9, 0xFFFB},   // interlinear annotation
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3}, // shorthand format controls
        {0x1D173, 0x1D17A}, // musical format controls
        {0xE0000, 0xE0FFF}, // tags and variation selectors supplement
    };
    if (IsControlCharacter(c))
        return true;
    for (const Range& r : kHidden)
        if (c >= r.First && c <= r.Last)
            return true;
    return false;
}

// Shares no code point with IsHiddenCharacter: the zero-width space 0x200B counts there and not
// here, and so does a tab, as a control. A caller that wants to refuse both kinds must ask both.
bool IsBlankCharacter(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}
