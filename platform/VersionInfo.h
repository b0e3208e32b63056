#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace platform {

// The four-part version that the build stores in the program's own file (a
// version resource on Windows, an ELF note on Linux).
struct FileVersion {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Release = 0;
    std::uint16_t Build = 0;
};

// Reads the version stored in the executable file at path. On failure returns
// false and sets error to the OS's code: the file cannot be read, is no
// executable, or carries no version.
bool ReadFileVersion(const std::string& path, FileVersion& version, std::error_code& error);

} // namespace platform
