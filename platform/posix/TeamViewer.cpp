/*
 * Reads the ClientID from a settings file, taking the first line with that name. A file that does
 * not exist gives no value, while a missing entry or a malformed number throws.
 * ReadTeamViewerClientID splits each line into type, name and value, and ParseClientID turns the
 * value into the unsigned ID.
 */
#include "platform/TeamViewer.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

// TeamViewer for Linux keeps its settings in a text file of lines such as
//   [int32] ClientID = 123456789
// The type in brackets plays the part of the registry's value type.

namespace platform {

namespace {

constexpr char kValueName[] = "ClientID";

[[noreturn]] void NoNumber(const std::string& source) {
    throw std::runtime_error(source + ": the value '" + kValueName + "' is no 32-bit number");
}

// A signed record of an ID above 2^31 - 1 comes back as the unsigned ID.
std::uint32_t ParseClientID(const std::string& text, const std::string& source) {
    if (text.empty())
        NoNumber(source);
    const bool negative = text[0] == '-';
    const std::size_t first = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // At most ten digits pass, so the 64-bit sum below cannot overflow before its range is
    // checked.
    if (first == text.size() || text.size() - first > 10)
        NoNumber(source);
    std::uint64_t value = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            NoNumber(source);
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (negative) {
        // The lowest signed 32-bit number has this magnitude. Adding 2^32 restores the unsigned
        // ID: "-1" gives 4294967295 and "-2147483648" gives 2147483648.
        if (value > 0x80000000ull)
            NoNumber(source);
        return static_cast<std::uint32_t>(0x100000000ull - value);
    }
    if (value > 0xFFFFFFFFull)
        NoNumber(source);
    return static_cast<std::uint32_t>(value);
}

} // namespace

std::string DefaultTeamViewerSource() {
    return "/etc/teamviewer/global.conf";
}

std::optional<std::uint32_t> ReadTeamViewerClientID(const std::string& source) {
    // Cleared so that an older error is not taken for the reason the open failed.
    errno = 0;
    std::ifstream in(source);
    if (!in) {
        const int code = errno;
        if (code == 0 || code == ENOENT || code == ENOTDIR)
            return std::nullopt;
        throw std::system_error(code, std::system_category(), source);
    }
    std::string line;
    while (std::getline(in, line)) {
        std::string rest = TrimBlanksAndControls(line);
        std::string type;
        if (!rest.empty() && rest[0] == '[') {
            const auto close = rest.find(']');
            if (close == std::string::npos)
                continue;
            type = rest.substr(1, close - 1);
            rest = TrimBlanksAndControls(rest.substr(close + 1));
        }
        const auto equals = rest.find('=');
        if (equals == std::string::npos ||
            TrimBlanksAndControls(rest.substr(0, equals)) != kValueName)
            continue;
        // A line without a type in brackets is accepted; any type other than int32 is an error.
        if (!type.empty() && type != "int32")
            NoNumber(source);
        return ParseClientID(TrimBlanksAndControls(rest.substr(equals + 1)), source);
    }
    // getline stops at the end of the file and on a read error alike; only the latter sets bad.
    if (in.bad())
        throw std::system_error(errno != 0 ? errno : EIO, std::system_category(), source);
    throw std::runtime_error(source + ": the value '" + kValueName + "' is missing");
}

} // namespace platform
