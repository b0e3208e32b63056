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
    std::replace(plus.begin(), plus.end(), '+', ' ');
    std::string out;
    Poco::URI::decode(plus, out);
    return out;
}

bool ParseFields(const std::string& text, Fields& fields) {
    std::size_t start = 0, count = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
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
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 1;
    return std::max<std::int64_t>(1, std::stoll(text));
}

std::optional<std::int64_t> ParseId(const std::string& text) {
    if (text.empty() || text.size() > 18 || text[0] == '0' || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

} // namespace webserver
