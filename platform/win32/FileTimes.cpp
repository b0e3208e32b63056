/*
 * Sets the creation time of an existing file from local calendar fields. The file is opened first,
 * then the fields go from local time to UTC to a FILETIME, which is written through the handle. A
 * failing step throws std::system_error carrying the Windows error code and the path, and the
 * handle closes on each way out.
 */
#include "platform/FileTimes.h"
#include "platform/Paths.h"

#include <system_error>
#include <windows.h>

namespace platform {

namespace {

[[noreturn]] void ThrowLastError(const std::string& path) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path);
}

// Closes its handle on scope exit; copying is deleted because two owners would close the same
// handle twice. During a throw it runs after the exception has captured the error code.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : Handle(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (Handle != INVALID_HANDLE_VALUE)
            CloseHandle(Handle);
    }
    HANDLE Handle;
};

} // namespace

void SetFileCreationTime(const std::string& path, const DateTimeFields& localTime) {
    FileHandle file(CreateFileW(FsPath(path).wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Handle == INVALID_HANDLE_VALUE)
        ThrowLastError(path);

    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(localTime.Year);
    local.wMonth = static_cast<WORD>(localTime.Month);
    local.wDay = static_cast<WORD>(localTime.Day);
    local.wHour = static_cast<WORD>(localTime.Hour);
    local.wMinute = static_cast<WORD>(localTime.Minute);
    local.wSecond = static_cast<WORD>(localTime.Second);
    local.wMilliseconds = static_cast<WORD>(localTime.Millisecond);

    // The caller passes local time; NTFS keeps UTC, and Explorer shows the
    // stored time in the local zone again.
    SYSTEMTIME utc{};
    FILETIME creation{};
    // The null zone means the one currently active on the machine: at UTC+1, 12:00 becomes 11:00.
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
        !SystemTimeToFileTime(&utc, &creation))
        ThrowLastError(path);
    // The two null pointers leave last access and last write times unchanged.
    if (!SetFileTime(file.Handle, &creation, nullptr, nullptr))
        ThrowLastError(path);
}

} // namespace platform
