#include "platform/FileLock.h"

#include "platform/Paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "WindowsText.h"

namespace platform {

namespace {

// The locked byte: far past any note, so that reading the note never meets
// the lock (Windows locks are mandatory for reads and writes).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

HANDLE H(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Opens the lock file itself, never the target of a link or junction standing
// in its place (FILE_FLAG_OPEN_REPARSE_POINT), and checks that it is a plain
// file on a disk; INVALID_HANDLE_VALUE with error set otherwise.
HANDLE OpenRegular(const std::string& path, DWORD access, DWORD disposition, std::string& error,
                   bool& refused) {
    refused = false;
    const HANDLE h =
        CreateFileW(FsPath(path).wstring().c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder (or a link to one) cannot be opened as a file at all: the
        // failure is "access denied", which would hide what stands there.
        const DWORD attributes = GetFileAttributesW(FsPath(path).wstring().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            refused = true;
            error = "the lock file " + path +
                    ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? " is a link, which is not followed"
                                                                 : " is not a regular file");
            return h;
        }
        error = win32::SystemErrorText(code);
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        CloseHandle(h);
        refused = true;
        error = "the lock file " + path +
                (link ? " is a link, which is not followed" : " is not a regular file");
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace

FileLock::~FileLock() {
    Release();
}

FileLock::Result FileLock::TryAcquire(const std::string& path, const std::string& note) {
    Release();
    error_.clear();
    // Shared for reading and writing: the others open the file to read the
    // note and to try the lock. Not inherited by started programs.
    bool refused = false;
    const HANDLE h = OpenRegular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, error_, refused);
    if (h == INVALID_HANDLE_VALUE)
        return refused ? Result::Refused : Result::Failed;
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return Result::Busy;
        error_ = win32::SystemErrorText(code);
        return Result::Failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    // The note only informs; a failure to write it leaves the lock intact.
    DWORD written = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(h))
        WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
    return Result::Acquired;
}

void FileLock::Release() {
    if (handle_ == kNone)
        return;
    const HANDLE h = H(handle_);
    handle_ = kNone;
    // Cleared while still held, so that no new holder's note is touched.
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER)
        SetEndOfFile(h);
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
}

unsigned long CurrentProcessId() {
    return GetCurrentProcessId();
}

std::string ReadLockNote(const std::string& path) {
    std::string error;
    bool refused = false;
    const HANDLE h = OpenRegular(path, GENERIC_READ, OPEN_EXISTING, error, refused);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    char buffer[512];
    DWORD n = 0;
    const BOOL ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    CloseHandle(h);
    return ok && n > 0 ? std::string(buffer, n) : std::string();
}

} // namespace platform
