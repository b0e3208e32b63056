/*
 * Turns an array of values into the keyed lines of a mail body and parses such a body back. Writer
 * and reader both walk InfoBlockKeys by index, so a value's place in the array alone decides its
 * key. The writer flattens control characters first, so a value that held one reads back with a
 * space in its place.
 */
#include "transmission/InfoBlock.h"

namespace {

// A value is one line of the block: a control character in it (a line break
// above all, which would add a line of its own for the receiving side to
// read) becomes a space. Besides the ASCII controls that covers, in UTF-8,
// the C1 controls (NEL among them) and the Unicode line and paragraph
// separators.
std::string InfoValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // Past the end these read as 0, so a sequence cut off at the end of the value matches no
        // case below and is copied as it is.
        const auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
        const auto third = i + 2 < value.size() ? static_cast<unsigned char>(value[i + 2]) : 0;
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += ' ';
            // Two bytes give one space: for C2 85 (NEL) this skips the 85, which would otherwise
            // be copied as a stray byte.
            ++i;
        } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            out += ' ';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

const std::array<std::string_view, kInfoBlockLines>& InfoBlockKeys() {
    // The order must match InfoKey, whose number is the index into both this table and the values.
    static constexpr std::array<std::string_view, kInfoBlockLines> kKeys = {
        "<CUSTOMER>=",
        "<LOCATION>=",
        "<LINE NAME>=",
        "<LINE SERIAL>=",
        "<CTP TYPE>=",
        "<TEAMVIEWER ID>=",
        "<CUSTOMER CONTACT NAME>=",
        "<CUSTOMER CONTACT PHONE>=",
        "<CUSTOMER CONTACT EMAIL>=",
        "<CLIENT SOFTWARE VERSION>=",
        "<HDD SERIAL NUMBER>=",
    };
    return kKeys;
}

std::string WriteInfoBlock(const InfoBlockValues& values) {
    std::string info;
    auto add = [&](std::string_view key, const std::string& value) {
        info += key;
        info += InfoValue(value);
        info += "\r\n";
    };
    for (std::size_t i = 0; i < kInfoBlockLines; ++i)
        add(InfoBlockKeys()[i], values.Values[i]);
    return info;
}

namespace {

bool Fail(std::string* reason, std::string text) {
    if (reason)
        *reason = std::move(text);
    return false;
}

} // namespace

bool ReadInfoBlock(std::string_view text, InfoBlockValues& values, std::string* reason) {
    InfoBlockValues read;
    std::size_t position = 0;
    for (std::size_t i = 0; i < kInfoBlockLines; ++i) {
        const std::string_view key = InfoBlockKeys()[i];
        // A text that ends early fails here: position is then at most text.size(), where substr
        // gives an empty view instead of throwing.
        if (text.substr(position, key.size()) != key)
            return Fail(reason, "line " + std::to_string(i + 1) + " does not begin with \"" +
                                    std::string(key) + "\"");
        position += key.size();
        const std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
            return Fail(reason, "line " + std::to_string(i + 1) + " has no line end");
        std::string_view value = text.substr(position, end - position);
        // Only one CR is dropped, so "A\r\n" and "A\n" both give "A".
        if (!value.empty() && value.back() == '\r')
            value.remove_suffix(1);
        read.Values[i] = std::string(value);
        position = end + 1;
    }
    for (; position < text.size(); ++position)
        if (text[position] != '\r' && text[position] != '\n')
            return Fail(reason, "text follows the last line");
    // Handed over only after the whole text has passed, so a failed read leaves the caller's
    // values untouched.
    values = std::move(read);
    return true;
}
