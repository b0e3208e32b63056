/*
 * Lists, identifies, renames and deletes files and folders through the Win32 calls, and implements
 * File, the owner of one open handle. Functions that can fail return false, or -1 for File::Read,
 * and put the system's message into an optional error string. Paths are converted by Wide first.
 * Opening for writing goes through OpenNoFollow, which replaces or refuses links, whereas OpenRead
 * follows them. Sizes above what one system call can take are split up or cut.
 */
#include "platform/FileSystem.h"

#include "platform/Paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "WindowsText.h"

namespace platform {

namespace {

// The default code is fetched at the place of the call, so Fail(error) must directly follow the
// failed function. Where a cleanup call comes between, the code is saved first and passed in.
bool Fail(std::string* error, DWORD code = GetLastError()) {
    if (error)
        *error = win32::SystemErrorText(code);
    return false;
}

std::wstring Wide(const std::string& path) {
    return FsPath(path).wstring();
}

// DOS dates begin in 1980, so a time that cannot be converted becomes the first moment they can
// express.
DosDateTime ToDos(const FILETIME& utc) {
    FILETIME local{};
    WORD date = 0, time = 0;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &date, &time))
        return MakeDosDateTime(1980, 1, 1, 0, 0, 0);
    return {date, time};
}

// Shared by ListDirectory and File::Info, so both report a file in the same terms. It leaves the
// entry's name alone.
void Describe(DWORD attributes, const FILETIME& written, std::uint64_t size,
              DirectoryEntry& entry) {
    entry.Kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory
                 : (attributes & FILE_ATTRIBUTE_DEVICE)  ? EntryKind::Other
                                                         : EntryKind::File;
    entry.IsLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Only the low 16 bits are kept; flags above them are dropped.
    entry.Attributes = attributes & 0xFFFF;
    entry.Modified = ToDos(written);
    entry.Size = entry.Kind == EntryKind::File ? size : 0;
}

// Turns the integer kept in handle_ back into a system handle.
HANDLE H(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Removes a symbolic link or junction standing where a file is to be written,
// so that the write cannot land in the link's target.
bool RemoveLinkInPlace(const std::wstring& path, std::string* error) {
    // A path where nothing stands, or no link, is success: there is nothing to remove.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    // A link to a folder counts as a directory and needs RemoveDirectoryW. Both calls remove the
    // link itself and leave its target.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                                 : DeleteFileW(path.c_str());
    return removed || Fail(error);
}

// Opens with FILE_FLAG_OPEN_REPARSE_POINT, so that a link put back after the
// removal is opened itself, and then refused, instead of being followed.
HANDLE OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                    std::string* error) {
    if (!RemoveLinkInPlace(path, error))
        return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(error);
        return h;
    }
    BY_HANDLE_FILE_INFORMATION data{};
    // A handle whose attributes cannot be read is refused like a link, since it cannot be shown to
    // be none.
    if (!GetFileInformationByHandle(h, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        Fail(error, ERROR_CANT_RESOLVE_FILENAME);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace

DosDateTime CurrentDosDateTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return MakeDosDateTime(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
}

// The "." and ".." entries are passed on when Windows reports them. If the listing breaks off, the
// entries read so far stay in the vector although the result is false.
bool ListDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries,
                   std::string* error) {
    entries.clear();
    // "C:\mail" becomes "C:\mail\*"; an empty folder gives "*", the current directory.
    std::wstring pattern = Wide(folder);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return Fail(error);
    do {
        DirectoryEntry entry;
        entry.Name = Utf8(std::filesystem::path(data.cFileName));
        // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes. Without the
        // cast the shift would be done in 32 bits.
        const std::uint64_t size =
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        Describe(data.dwFileAttributes, data.ftLastWriteTime, size, entry);
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    // The loop ends both at the last entry and on an error, and only this code tells which. It is
    // read before FindClose can change it.
    const DWORD code = GetLastError();
    FindClose(find);
    return code == ERROR_NO_MORE_FILES || Fail(error, code);
}

bool FileNamesIgnoreCase() {
    return true;
}

const char* ReservedFileNameCharacters() {
    return "\\/:*?\"<>|";
}

bool ToEightBitCodePage(const std::string& utf8, std::string& narrow) {
    // With UTF-8 as the system code page there is no 8-bit form to prefer.
    const UINT codePage = GetACP();
    if (codePage == CP_UTF8 || utf8.empty())
        return false;
    // Malformed UTF-8 gives 0 here instead of replacement characters. The length is passed
    // explicitly, so no terminating zero is counted.
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                               static_cast<int>(utf8.size()), nullptr, 0);
    if (wideLength <= 0)
        return false;
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), wideLength);
    // Best-fit conversion is off, so a character without an exact form is not swapped for a
    // similar one but sets usedDefault. On code page 1252 "é" goes from two UTF-8 bytes to one
    // wide character to one byte.
    BOOL usedDefault = FALSE;
    const int length = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength,
                                           nullptr, 0, nullptr, &usedDefault);
    // Up to here narrow is untouched, so a name that does not fit leaves the caller's string as it
    // was.
    if (length <= 0 || usedDefault)
        return false;
    narrow.assign(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, narrow.data(),
                        length, nullptr, &usedDefault);
    return !usedDefault;
}

// Volume and index together name the folder itself, so two spellings of a path, or a link and its
// target, give the same id.
bool GetFolderId(const std::string& folder, FolderId& id, std::string* error) {
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder; without
    // FILE_FLAG_OPEN_REPARSE_POINT a linked folder's target is what is read.
    HANDLE h =
        CreateFileW(Wide(folder.empty() ? std::string(".") : folder).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Fail(error);
    BY_HANDLE_FILE_INFORMATION data{};
    const BOOL ok = GetFileInformationByHandle(h, &data);
    // Saved because CloseHandle may change it; it has a meaning only when ok is false.
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok)
        return Fail(error, code);
    id.Volume = data.dwVolumeSerialNumber;
    id.Index = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    return true;
}

// A file that is already gone is success, also when its folder is missing.
bool DeleteFileIfPresent(const std::string& path, std::string* error) {
    if (DeleteFileW(Wide(path).c_str()))
        return true;
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || Fail(error, code);
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error,
                     bool* exists) {
    if (exists)
        *exists = false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails on anything at to.
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    // Saved before GetFileAttributesW below, which sets a code of its own.
    const DWORD code = GetLastError();
    // A folder at to gives "access denied", not "exists".
    if (exists)
        *exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ||
                  (code == ERROR_ACCESS_DENIED &&
                   GetFileAttributesW(Wide(to).c_str()) != INVALID_FILE_ATTRIBUTES);
    return Fail(error, code);
}

bool TruncateFile(const std::string& path, std::uint64_t size, std::string* error) {
    // An append handle may not set the end of its file: this takes one of its own.
    HANDLE h = OpenNoFollow(Wide(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING, error);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // A size beyond the present end extends the file. The sharing flags match those of OpenAppend,
    // so this works while an append handle is open.
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(size);
    const bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    // Read before CloseHandle for the message; after success it is not used.
    const DWORD code = GetLastError();
    CloseHandle(h);
    return ok || Fail(error, code);
}

// An error while closing is lost here; a caller who needs it calls Close first.
File::~File() {
    Close();
}

// The handle has one owner: without the reset below, both objects would close it.
File::File(File&& other) noexcept : handle_(other.handle_), name_(std::move(other.name_)) {
    other.handle_ = kNoHandle;
}

File& File::operator=(File&& other) noexcept {
    // Assigning an object to itself would otherwise close the handle it is meant to keep.
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        name_ = std::move(other.name_);
        other.handle_ = kNoHandle;
    }
    return *this;
}

// An already open file is closed first, even if the new open then fails. The optional missing flag
// separates an absent file or folder from other failures.
bool File::OpenRead(const std::string& path, Sharing sharing, std::string* error, bool* missing) {
    Close();
    if (missing)
        *missing = false;
    // Under ReadWrite sharing others may even rename or delete the file meanwhile; any other mode
    // shuts them out until Close.
    const DWORD share =
        sharing == Sharing::ReadWrite ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (missing)
            *missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        return Fail(error, code);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool File::Create(const std::string& path, Sharing sharing, std::string* error) {
    Close();
    // Unlike OpenRead, this does not share deletion, so the file cannot be removed or renamed by
    // others while open.
    const DWORD share = sharing == Sharing::ReadWrite ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    // CREATE_ALWAYS fails with access denied on a read-only file, as wanted.
    HANDLE h = OpenNoFollow(Wide(path), GENERIC_READ | GENERIC_WRITE, share, CREATE_ALWAYS, error);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool File::OpenAppend(const std::string& path, std::string* error) {
    Close();
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
    HANDLE h = OpenNoFollow(Wide(path), FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, error);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // This handle has no right to set the end of the file, so Truncate fails on it; TruncateFile
    // is the way for such a file.
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

// Makes one system call and may return fewer bytes than asked for; 0 is the end of the file and -1
// a failure.
std::int64_t File::Read(void* buffer, std::size_t size, std::string* error) {
    DWORD got = 0;
    // The system call takes a 32-bit count. Without the 1 GiB cap, a size of 0x100000000 would be
    // cast to 0 and look like the end of the file.
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(H(handle_), buffer, want, &got, nullptr)) {
        Fail(error);
        return -1;
    }
    return got;
}

// Repeats until all is written: 3 GiB take at least three rounds. After a failure the earlier
// rounds stay in the file.
bool File::Write(const void* data, std::size_t size, std::string* error) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD done = 0;
        const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        if (!WriteFile(H(handle_), p, want, &done, nullptr))
            return Fail(error);
        p += done;
        size -= done;
    }
    return true;
}

// Fills the whole buffer or fails, unlike Read. The system also moves the file position, so a
// later Read goes on after these bytes.
bool File::ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::string* error) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        OVERLAPPED at{};
        // The offset is passed in two halves: 0x123456789 becomes high 1 and low 0x23456789.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        if (!ReadFile(H(handle_), p, want, &got, &at))
            return Fail(error);
        // The file ended before the buffer was full; without this the loop would never finish.
        if (got == 0)
            return Fail(error, ERROR_HANDLE_EOF);
        p += got;
        offset += got;
        size -= got;
    }
    return true;
}

// The writing counterpart of ReadAt, which moves the file position too. Writing past the end
// extends the file.
bool File::WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string* error) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        if (!WriteFile(H(handle_), p, want, &done, &at))
            return Fail(error);
        p += done;
        offset += done;
        size -= done;
    }
    return true;
}

// Leaves the file position at the new end, so the next Read or Write starts there.
bool File::Truncate(std::uint64_t size, std::string* error) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(H(handle_), to, nullptr, FILE_BEGIN) || !SetEndOfFile(H(handle_)))
        return Fail(error);
    return true;
}

// Asks the open handle, not the path, so the answer stays about this file even after a rename.
bool File::Info(DirectoryEntry& info, std::string* error) const {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(H(handle_), &data))
        return Fail(error);
    const std::uint64_t size =
        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    Describe(data.dwFileAttributes, data.ftLastWriteTime, size, info);
    return true;
}

// Closing a File that holds nothing is success, which lets the open functions and the destructor
// call this unconditionally.
bool File::Close(std::string* error) {
    if (handle_ == kNoHandle)
        return true;
    HANDLE h = H(handle_);
    // Cleared before the system call, so that even a failed close is not tried again on a handle
    // number that may since belong to something else.
    handle_ = kNoHandle;
    return CloseHandle(h) || Fail(error);
}

} // namespace platform
