#include "transmission/InfoBlock.h"

const std::array<std::string_view, kInfoBlockLines>& InfoBlockKeys() {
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
        info += value;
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
        if (text.substr(position, key.size()) != key)
            return Fail(reason, "line " + std::to_string(i + 1) + " does not begin with \"" +
                                    std::string(key) + "\"");
        position += key.size();
        const std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
            return Fail(reason, "line " + std::to_string(i + 1) + " has no line end");
        std::string_view value = text.substr(position, end - position);
        if (!value.empty() && value.back() == '\r')
            value.remove_suffix(1);
        read.Values[i] = std::string(value);
        position = end + 1;
    }
    for (; position < text.size(); ++position)
        if (text[position] != '\r' && text[position] != '\n')
            return Fail(reason, "text follows the last line");
    values = std::move(read);
    return true;
}
