#include "receiver/mail/Json.h"
#include "receiver/mail/Utf8.h"

std::string JsonString(std::string_view text) {
    static const char* kHex = "0123456789abcdef";
    static const char* kUpperHex = "0123456789ABCDEF";
    std::string out = "\"";
    char32_t code = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = DecodeUtf8(text, i, code);
        const auto c = static_cast<unsigned char>(text[i]);
        if (length == 0) {
            out += "\\\\x";
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}
