#pragma once

#include "receiver/watch/Watch.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

// What every statusReceiver command reads its settings with: the settings
// file's values, then the flags, in one map; and the exit codes they end with.

namespace command {

constexpr int kDone = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Wrong usage: the command ends with kUsage and this message.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using SettingsMap = std::map<std::string, std::string>;

inline std::string Setting(const SettingsMap& settings, const std::string& key, const std::string& fallback = "") {
    const auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
}

// A duration such as 90m, 24h or 7d, in seconds; fallback when not set.
inline std::int64_t Duration(const SettingsMap& settings, const std::string& key, std::int64_t fallback) {
    const auto it = settings.find(key);
    if (it == settings.end())
        return fallback;
    std::int64_t seconds = 0;
    if (!ParseDuration(it->second, seconds))
        throw Usage("--" + key + " needs a duration with its unit, such as 90m, 24h or 7d, not \"" + it->second + "\"");
    return seconds;
}

// Terminal output of values from mails: control characters shown, not obeyed.
inline std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
}

} // namespace command
