#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Folder of the running executable, ending in the path separator.
std::string ExecutableFolder();

// Full path of the running executable.
std::string ExecutablePath();

// The separator that ends folder names in the paths this program builds.
char PathDelimiter();

// Texts are UTF-8 throughout the program; this turns one into a path that the
// file system of the OS understands (wide on Windows, bytes on POSIX).
inline std::filesystem::path FsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

} // namespace platform
