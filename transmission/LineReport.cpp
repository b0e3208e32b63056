#include "transmission/LineReport.h"

#include "settings/Identity.h"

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
        const auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
        const auto third = i + 2 < value.size() ? static_cast<unsigned char>(value[i + 2]) : 0;
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += ' ';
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

std::string LineReport(const TCTPLineCFG& LineConfig, const TSettings& Settings,
                       const std::string& DiskSerial) {
    const TSettings& s = Settings;
    std::string info;
    auto add = [&](const char* key, const std::string& value) {
        info += key;
        info += InfoValue(value);
        info += "\r\n";
    };
    add("<CUSTOMER>=", s.CustomerName);
    add("<LOCATION>=", s.Location);
    add("<LINE NAME>=", LineConfig.Name);
    add("<LINE SERIAL>=", LineConfig.Serial);
    add("<CTP TYPE>=", LineConfig.CTPType);
    add("<TEAMVIEWER ID>=", LineConfig.TeamviewerID);
    add("<CUSTOMER CONTACT NAME>=", s.ContactName);
    add("<CUSTOMER CONTACT PHONE>=", s.ContactPhone);
    add("<CUSTOMER CONTACT EMAIL>=", s.ContactEmail);
    add("<CLIENT SOFTWARE VERSION>=", GetAppVersion());
    add("<HDD SERIAL NUMBER>=", DiskSerial);
    return info;
}
