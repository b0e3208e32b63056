#include "platform/Files.h"

#include "WindowsText.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

bool Fail(std::string* error, const std::string& what, DWORD code = GetLastError()) {
    if (error)
        *error = what + ": " + win32::SystemErrorText(code);
    return false;
}

} // namespace

bool FlushFileToDisk(const std::string& path, std::string* error) {
    // FlushFileBuffers needs a handle with write access.
    const HANDLE file = CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail(error, path);
    const bool ok = FlushFileBuffers(file) != 0;
    const DWORD code = GetLastError();
    CloseHandle(file);
    return ok || Fail(error, path, code);
}

bool ReplaceFileAtomically(const std::string& source, const std::string& target,
                           std::string* error) {
    // MOVEFILE_WRITE_THROUGH returns only once the new name is on disk.
    if (!MoveFileExW(win32::Wide(source).c_str(), win32::Wide(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Fail(error, target);
    return true;
}

// The callers ask after C runtime calls (file streams), which report through
// errno on Windows as well.
std::string LastErrorText() {
    return std::strerror(errno);
}

} // namespace platform
