#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Folder listings with DOS attributes and time stamps, and plain file handles
// with 64-bit positions. Errors come back as the OS's reason text (no path);
// callers put the path and the action in front of it.

namespace platform {

// Attribute bits in the DOS form that ZIP archives store. On POSIX they are
// derived: directory from the type, read-only when no write bit is set, hidden
// for a name that starts with ".", archive for every file.
constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeHidden = 0x02;
constexpr std::uint32_t kAttributeSystem = 0x04;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;

// A local date and time in MS-DOS form: two-second steps, years 1980 to 2107.
struct DosDateTime {
    std::uint16_t Date = 0; // bits 15-9 year - 1980, 8-5 month, 4-0 day
    std::uint16_t Time = 0; // bits 15-11 hour, 10-5 minute, 4-0 second / 2

    bool operator==(const DosDateTime&) const = default;
};

// Packs a calendar time; times before 1980 become 1980-01-01 00:00:00 and
// times after 2107 become 2107-12-31 23:59:58, the nearest values the form holds.
inline DosDateTime MakeDosDateTime(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980)
        return {static_cast<std::uint16_t>((1 << 5) | 1), 0};
    if (year > 2107)
        return {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
                static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
    return {static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day),
            static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
}

// The current local time.
DosDateTime CurrentDosDateTime();

enum class EntryKind {
    File,
    Directory,
    Other, // FIFO, socket, device: nothing a ZIP archive can hold
};

struct DirectoryEntry {
    std::string Name;
    EntryKind Kind = EntryKind::File;
    bool IsLink = false; // a symbolic link or junction; the other fields describe its target
    std::uint32_t Attributes = 0;
    DosDateTime Modified;
    std::uint64_t Size = 0;
};

// Lists a folder in the order the file system returns the names, except that
// "." and ".." (when returned) come first, as Windows file systems list them:
// "." stands for the folder itself. An entry that vanishes while the folder is
// read, or a link whose target is missing, is left out. False when the folder
// cannot be listed at all.
bool ListDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries,
                   std::string* error = nullptr);

// Whether this system's file names ignore letter case (Windows) or not (POSIX):
// two names that differ only in case are one file exactly where this is true.
bool FileNamesIgnoreCase();

// The printable characters this system's file names cannot hold: "/" on POSIX,
// "\\/:*?\"<>|" on Windows. Control characters are never allowed.
const char* ReservedFileNameCharacters();

// An entry name in the system's 8-bit code page, as archivers on Windows have
// always stored names: true with narrow set when the system has such a code
// page and it holds every character of utf8; false otherwise (POSIX has none).
bool ToEightBitCodePage(const std::string& utf8, std::string& narrow);

// Identifies a folder independently of the path that reached it (device and
// inode on POSIX, volume serial number and file index on Windows), so that a
// walk through linked folders can tell when it comes back to where it was.
struct FolderId {
    std::uint64_t Volume = 0;
    std::uint64_t Index = 0;
    bool operator==(const FolderId&) const = default;
};
bool GetFolderId(const std::string& folder, FolderId& id, std::string* error = nullptr);

// Deletes a file. True when it is gone afterwards (also when it never existed).
// A read-only file is refused, as Windows refuses it, so "read-only" protects a
// file on every system.
bool DeleteFileIfPresent(const std::string& path, std::string* error = nullptr);

// Renames the file from to to, but never over anything that exists at to (a
// file, a folder, a link, even a dangling one): then false with *exists set.
// The check and the rename are one step, so a file that appears at to at the
// last moment is not replaced. Where the file system has no such rename
// (POSIX without renameat2's RENAME_NOREPLACE), a hard link to to and the
// removal of from stand in for it.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error = nullptr,
                     bool* exists = nullptr);

// Cuts an existing file back to size bytes, as when a write that stopped
// part-way (a full disk) is taken back; a link in its place is not followed.
bool TruncateFile(const std::string& path, std::uint64_t size, std::string* error = nullptr);

// An open file. Sequential reads for input, positional reads and writes for
// files that are patched in place; the two are not mixed on one handle.
class File {
public:
    enum class Sharing {
        ReadWrite, // other programs may read and write the file meanwhile
        Exclusive, // where the OS supports it, nobody else may open the file
    };

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Opens an existing file for reading. *missing is set when the file (or a
    // folder on its path) does not exist, so callers can tell "gone" from
    // "cannot be read".
    bool OpenRead(const std::string& path, Sharing sharing, std::string* error = nullptr,
                  bool* missing = nullptr);

    // Creates a file for reading and writing; an existing one is truncated,
    // unless it is read-only, which is refused (see DeleteFileIfPresent).
    // A symbolic link (or other reparse point) in the file's place is removed
    // first and never written through: the program's files stay in its own
    // folder whatever was put there in their name.
    bool Create(const std::string& path, Sharing sharing, std::string* error = nullptr);

    // Opens a file for appending at its end, creating it when missing; a link
    // in its place is removed first, as for Create.
    bool OpenAppend(const std::string& path, std::string* error = nullptr);

    bool IsOpen() const { return handle_ != kNoHandle; }

    // Reads up to size bytes at the current position: the count read, 0 at the
    // end of the file, -1 on error.
    std::int64_t Read(void* buffer, std::size_t size, std::string* error = nullptr);

    // Writes all bytes at the current position.
    bool Write(const void* data, std::size_t size, std::string* error = nullptr);

    // Reads exactly size bytes at offset (fails at a premature end).
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::string* error = nullptr);

    bool WriteAt(std::uint64_t offset, const void* data, std::size_t size,
                 std::string* error = nullptr);

    bool Truncate(std::uint64_t size, std::string* error = nullptr);

    // Attributes, time stamp and size of the open file (Name is left empty).
    bool Info(DirectoryEntry& info, std::string* error = nullptr) const;

    // False when the OS reports a failure on closing (a delayed write error).
    bool Close(std::string* error = nullptr);

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle; // a descriptor on POSIX, a HANDLE on Windows
    std::string name_;                 // last path component; POSIX derives "hidden" from it
};

} // namespace platform
