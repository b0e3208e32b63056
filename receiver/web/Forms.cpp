/*
 * Decodes and checks the text a request carries: query and form fields, page numbers and ids.
 * ParseFields and FieldsProblem split text the same way, at '&' and then at the first '=', and
 * decode both halves with Decode. The first stores the fields and fails on a broken escape, while
 * the second stores nothing, skips such a pair and runs TextProblem on the rest.
 */
#include "receiver/web/Forms.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>

namespace webserver {

namespace {

constexpr std::size_t kMaxFormFields = 20;

} // namespace

std::string Decode(const std::string& text) {
    std::string plus = text;
    // Done before the percent escapes are decoded, so an escaped plus survives: "a+b%2Bc" becomes
    // "a b+c".
    std::replace(plus.begin(), plus.end(), '+', ' ');
    std::string out;
    Poco::URI::decode(plus, out);
    return out;
}

// Adds to the fields without clearing them, so names already present keep their values, and a
// false return leaves the pairs read before it in place.
bool ParseFields(const std::string& text, Fields& fields) {
    std::size_t start = 0, count = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            // Repeated names count as well, empty pairs do not: "a=1&&a=2" counts 2. The 21st pair
            // fails.
            if (++count > kMaxFormFields)
                return false;
            const std::size_t equals = pair.find('=');
            try {
                const std::string name = Decode(pair.substr(0, equals));
                const std::string value = equals == std::string::npos ? "" : Decode(pair.substr(equals + 1));
                fields.emplace(name, value);
            } catch (const Poco::SyntaxException&) {
                return false; // a broken percent escape
            }
        }
        start = end + 1;
    }
    return true;
}

std::string Field(const Fields& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

std::int64_t PageNumber(const std::string& text) {
    // Nine digits cannot overflow. "007" gives 7, and "0" passes this test but is raised to 1
    // below.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 1;
    return std::max<std::int64_t>(1, std::stoll(text));
}

std::optional<std::int64_t> ParseId(const std::string& text) {
    // Any 18-digit number fits 64 signed bits, so stoll cannot throw. The leading-zero rule
    // refuses "0" itself too.
    if (text.empty() || text.size() > 18 || text[0] == '0' || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

} // namespace webserver

namespace webserver {

std::string TextProblem(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == 0)
                return "holds a NUL byte";
            if (c < 0x20 || c == 0x7F)
                return "holds a control character";
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the error,
        // as do stray continuation bytes and F5 upwards.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return "is not valid UTF-8";
        }
        if (i + length > text.size())
            return "is not valid UTF-8";
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return "is not valid UTF-8";
            code = (code << 6) | (next & 0x3F);
        }
        // The lead byte alone does not rule out every overlong form: E0 80 AF decodes to 0x2F,
        // which is below 0x800 and so needs no three bytes.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return "is not valid UTF-8";
        if (code >= 0x80 && code <= 0x9F)
            return "holds a control character";
        i += length;
    }
    return "";
}

std::string FieldsProblem(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        // Moved on before decoding, so that the continue in the catch goes to the next pair
        // instead of repeating this one.
        start = end + 1;
        const std::size_t equals = pair.find('=');
        std::string name, value;
        try {
            name = Decode(pair.substr(0, equals));
            value = equals == std::string::npos ? "" : Decode(pair.substr(equals + 1));
        } catch (const Poco::SyntaxException&) {
            continue;
        }
        std::string why = TextProblem(name);
        if (!why.empty())
            return "A parameter's name " + why + ".";
        why = TextProblem(value);
        // The name has passed TextProblem by now and can be quoted; one longer than 40 bytes is
        // left out of the message.
        if (!why.empty())
            return (name.size() <= 40 ? "The parameter \"" + name + "\" " : std::string("A parameter ")) + why + ".";
    }
    return "";
}

} // namespace webserver
