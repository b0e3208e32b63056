/*
 * Reads the four numbers of a file's version from its Windows version resource, reporting failure
 * as false with an error code.
 */
#include "platform/VersionInfo.h"
#include "platform/Paths.h"

#include <vector>
#include <windows.h>

namespace platform {

namespace {

// Must run right after the failed call, before another one changes the last error. A code of 0
// would read as success in error, so it is replaced.
bool FailWithLastError(std::error_code& error) {
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS)
        code = ERROR_RESOURCE_TYPE_NOT_FOUND;
    error.assign(static_cast<int>(code), std::system_category());
    return false;
}

} // namespace

bool ReadFileVersion(const std::string& path, FileVersion& version, std::error_code& error) {
    error.clear();
    const std::wstring file = FsPath(path).wstring();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0)
        return FailWithLastError(error);
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data()))
        return FailWithLastError(error);
    // Will point into data, so it needs no freeing but is valid only while data lives.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixed == nullptr || fixedSize < sizeof(VS_FIXEDFILEINFO))
        return FailWithLastError(error);
    // Each DWORD packs two numbers: 0x00020005 gives Major 2 and Minor 5.
    version.Major = HIWORD(fixed->dwFileVersionMS);
    version.Minor = LOWORD(fixed->dwFileVersionMS);
    version.Release = HIWORD(fixed->dwFileVersionLS);
    version.Build = LOWORD(fixed->dwFileVersionLS);
    return true;
}

} // namespace platform
