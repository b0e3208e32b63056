#pragma once

#include <string>

namespace platform {

// The text without blanks and control characters at either end, as the OS's
// own APIs trim the values they hand out (registry, WMI, configuration files).
inline std::string TrimBlanksAndControls(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    return text.substr(begin, end - begin);
}

} // namespace platform
