/*
 * Finds the path of the running executable and derives its folder by cutting after the last
 * separator, which stays in the result.
 */
#include "platform/Paths.h"

#include "WindowsText.h"

namespace platform {

std::string ExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        // A truncated result returns the full buffer size, so only a smaller count is complete;
        // 260 characters grow to 520.
        if (n < buffer.size()) {
            buffer.resize(n);
            return win32::Narrow(buffer);
        }
        // Cut short: long paths (\\?\...) go beyond MAX_PATH.
        buffer.resize(buffer.size() * 2);
    }
}

std::string ExecutableFolder() {
    const std::string path = ExecutablePath();
    const auto separator = path.find_last_of("\\/");
    if (separator == std::string::npos)
        return ".\\";
    return path.substr(0, separator + 1);
}

char PathDelimiter() {
    return '\\';
}

} // namespace platform
