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

} // namespace

FileLock::~FileLock() {
    Release();
}

FileLock::Result FileLock::TryAcquire(const std::string& path, const std::string& note) {
    Release();
    error_.clear();
    // Shared for reading and writing: the others open the file to read the
    // note and to try the lock. Not inherited by started programs.
    const HANDLE h = CreateFileW(FsPath(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = win32::SystemErrorText(GetLastError());
        return Result::Failed;
    }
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
    const HANDLE h = CreateFileW(FsPath(path).wstring().c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    char buffer[512];
    DWORD n = 0;
    const BOOL ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    CloseHandle(h);
    return ok && n > 0 ? std::string(buffer, n) : std::string();
}

} // namespace platform
