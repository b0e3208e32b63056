#include "platform/Paths.h"

#include <climits>
#include <unistd.h>

namespace platform {

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string ExecutableFolder() {
    std::string path = ExecutablePath();
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "./";
    // The slash stays, so a file name can be appended directly.
    return path.substr(0, slash + 1);
}

char PathDelimiter() {
    return '/';
}

} // namespace platform
