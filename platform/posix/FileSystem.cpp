/*
 * Implements file and folder access on POSIX calls and translates the results into DOS-style
 * attributes and times. Failures pass through Fail, which turns an errno code into text and
 * returns false. A File owns one descriptor from a successful open until Close, a move or its
 * destructor; opening again first closes the old one. Listings and File::Info share Describe, so
 * both judge an entry by the same rules. Create and OpenAppend first clear a symbolic link from
 * the path and then open without following one.
 */
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The default for code is evaluated at each call, so it picks up errno as it stands there; callers
// that close something first must save errno and pass it. The constant false allows endings such
// as "ok || Fail(error)".
bool Fail(std::string* error, int code = errno) {
    if (error)
        *error = std::strerror(code);
    return false;
}

DosDateTime ToDos(time_t seconds) {
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return MakeDosDateTime(1980, 1, 1, 0, 0, 0);
    return MakeDosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                           local.tm_min, local.tm_sec);
}

// The name the folder itself has, for the attributes of its "." entry.
std::string LastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end)
                                      : path.substr(slash + 1, end - slash - 1);
}

std::uint32_t Attributes(const struct stat& st, const std::string& name) {
    std::uint32_t attributes = S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeArchive;
    // Read-only means that nobody may write: mode 0444 counts, 0464 does not, because the group
    // can still write.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        attributes |= kAttributeReadOnly;
    if (name.size() > 1 && name[0] == '.' && name != "..")
        attributes |= kAttributeHidden;
    return attributes;
}

void Describe(const struct stat& st, const std::string& name, DirectoryEntry& entry) {
    if (S_ISDIR(st.st_mode))
        entry.Kind = EntryKind::Directory;
    else if (S_ISREG(st.st_mode))
        entry.Kind = EntryKind::File;
    else
        entry.Kind = EntryKind::Other;
    entry.Attributes = Attributes(st, name);
    entry.Modified = ToDos(st.st_mtim.tv_sec);
    entry.Size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool IsReadOnlyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Removes a symbolic link standing where a file is to be written, so that
// the write cannot land in the link's target; tells whether a plain file
// there is read-only.
bool RemoveLinkInPlace(const std::string& path, bool* readOnly, std::string* error) {
    struct stat st {};
    // Nothing at the path is success, and *readOnly then keeps the caller's value, so callers must
    // initialise it.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR || Fail(error);
    if (S_ISLNK(st.st_mode))
        return ::unlink(path.c_str()) == 0 || errno == ENOENT || Fail(error);
    if (readOnly)
        *readOnly = IsReadOnlyFile(st);
    return true;
}

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

} // namespace

DosDateTime CurrentDosDateTime() {
    return ToDos(std::time(nullptr));
}

bool ListDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries,
                   std::string* error) {
    entries.clear();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return Fail(error);
    const int dirFd = ::dirfd(dir);
    const std::string ownName = LastComponent(folder);
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            if (errno != 0) {
                const int code = errno;
                ::closedir(dir);
                return Fail(error, code);
            }
            break;
        }
        DirectoryEntry entry;
        entry.Name = item->d_name;
        entry.IsLink = item->d_type == DT_LNK;
        struct stat st {};
        if (item->d_type == DT_UNKNOWN &&
            ::fstatat(dirFd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entry.IsLink = S_ISLNK(st.st_mode);
        // This call follows links, so a link to a folder is listed as Directory with IsLink set.
        if (::fstatat(dirFd, item->d_name, &st, 0) != 0) {
            // Vanished meanwhile, or a link to nothing: not there to be listed.
            if (errno == ENOENT || errno == ELOOP)
                continue;
            // Known to exist but not describable; whoever opens it learns why.
            entry.Kind = item->d_type == DT_DIR ? EntryKind::Directory : EntryKind::File;
            entries.push_back(std::move(entry));
            continue;
        }
        // The "." entry is judged by the folder's real name: listing "x/.git" marks its "." as
        // hidden.
        Describe(st, entry.Name == "." ? ownName : entry.Name, entry);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // NTFS and FAT list "." and ".." first, and walkers rely on meeting the
    // folder itself before its contents; hashed directories (ext4) return
    // them anywhere.
    std::stable_partition(entries.begin(), entries.end(),
                          [](const DirectoryEntry& e) { return e.Name == "." || e.Name == ".."; });
    return true;
}

bool FileNamesIgnoreCase() {
    return false;
}

// NUL is barred from names too, but a C string cannot list it.
const char* ReservedFileNameCharacters() {
    return "/";
}

bool ToEightBitCodePage(const std::string&, std::string&) {
    return false;
}

// Device and inode together identify a folder; stat follows links, so different paths to one
// folder yield the same id.
bool GetFolderId(const std::string& folder, FolderId& id, std::string* error) {
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0)
        return Fail(error);
    id.Volume = static_cast<std::uint64_t>(st.st_dev);
    id.Index = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool DeleteFileIfPresent(const std::string& path, std::string* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || Fail(error);
    // unlink asks for write permission on the folder, not on the file, so read-only files have to
    // be refused here. Because of lstat, a link is removed itself and its target stays.
    if (IsReadOnlyFile(st))
        return Fail(error, EACCES);
    return ::unlink(path.c_str()) == 0 || Fail(error);
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error,
                     bool* exists) {
    if (exists)
        *exists = false;
    auto failed = [&](int code) {
        if (exists)
            *exists = code == EEXIST;
        return Fail(error, code);
    };
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Older kernels and some file systems (network ones) lack the flag.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return failed(errno);
#endif
    // link fails with EEXIST when the target exists, which keeps the no-replace rule without the
    // flag. For a moment the file has both names.
    if (::link(from.c_str(), to.c_str()) != 0)
        return failed(errno);
    // If the old name cannot be removed, the new one is withdrawn, to avoid leaving the file under
    // both.
    if (::unlink(from.c_str()) != 0) {
        const int code = errno;
        ::unlink(to.c_str());
        return failed(code);
    }
    return true;
}

bool TruncateFile(const std::string& path, std::uint64_t size, std::string* error) {
    // Without O_CREAT a missing file is an error, and a link as the last component is refused. A
    // size beyond the end extends the file with zeros.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Fail(error);
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    const int code = errno;
    ::close(fd);
    return ok || Fail(error, code);
}

File::~File() {
    Close();
}

File::File(File&& other) noexcept : handle_(other.handle_), name_(std::move(other.name_)) {
    other.handle_ = kNoHandle;
}

File& File::operator=(File&& other) noexcept {
    // Assigning a File to itself must not close the descriptor it is meant to keep.
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        name_ = std::move(other.name_);
        other.handle_ = kNoHandle;
    }
    return *this;
}

bool File::OpenRead(const std::string& path, Sharing, std::string* error, bool* missing) {
    Close();
    if (missing)
        *missing = false;
    // Non-blocking so that a FIFO put in a file's place cannot hang the reader;
    // regular files ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (missing)
            *missing = errno == ENOENT || errno == ENOTDIR;
        return Fail(error);
    }
    struct stat st {};
    // open accepts a folder for reading, so it is rejected here. If fstat itself failed, st is
    // still zero, S_ISDIR is false and errno supplies the code.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return Fail(error, code);
    }
    handle_ = fd;
    name_ = LastComponent(path);
    return true;
}

bool File::Create(const std::string& path, Sharing, std::string* error) {
    Close();
    bool readOnly = false;
    if (!RemoveLinkInPlace(path, &readOnly, error))
        return false;
    // Root could open a read-only file despite its mode, and O_TRUNC would empty it, so the check
    // precedes the open.
    if (readOnly)
        return Fail(error, EACCES);
    // O_NOFOLLOW: a link put back after the removal is refused, not followed.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
    if (fd < 0)
        return Fail(error);
    handle_ = fd;
    name_ = LastComponent(path);
    return true;
}

bool File::OpenAppend(const std::string& path, std::string* error) {
    Close();
    if (!RemoveLinkInPlace(path, nullptr, error))
        return false;
    // O_APPEND sends each write to the current end of the file. On Linux this holds for pwrite as
    // well, so the offset given to WriteAt has no effect on such a file.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
    if (fd < 0)
        return Fail(error);
    handle_ = fd;
    name_ = LastComponent(path);
    return true;
}

// Returns after one successful read, which may deliver fewer bytes than asked for; 0 means the
// end, -1 an error. A signal before any data only repeats the call.
std::int64_t File::Read(void* buffer, std::size_t size, std::string* error) {
    for (;;) {
        const ssize_t n = ::read(Fd(handle_), buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            Fail(error);
            return -1;
        }
    }
}

bool File::Write(const void* data, std::size_t size, std::string* error) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // write may take only part of the data, so p and size advance until nothing is left; after
        // a failure an earlier part may already be in the file.
        const ssize_t n = ::write(Fd(handle_), p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(error);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::ReadAt(std::uint64_t offset, void* buffer, std::size_t size, std::string* error) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(Fd(handle_), p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(error);
        }
        // Meeting the end before size bytes is an error here, unlike in Read: 10 bytes at offset 4
        // of an 8-byte file read 4, then fail with EIO.
        if (n == 0)
            return Fail(error, EIO);
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// pwrite leaves the file position alone, so earlier bytes can be patched without disturbing a
// following Write.
bool File::WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string* error) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(Fd(handle_), p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(error);
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::Truncate(std::uint64_t size, std::string* error) {
    return ::ftruncate(Fd(handle_), static_cast<off_t>(size)) == 0 || Fail(error);
}

bool File::Info(DirectoryEntry& info, std::string* error) const {
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0)
        return Fail(error);
    // Fills in neither Name nor IsLink; name_, kept from the opening, serves only to decide the
    // hidden attribute.
    Describe(st, name_, info);
    return true;
}

bool File::Close(std::string* error) {
    if (handle_ == kNoHandle)
        return true;
    const int fd = Fd(handle_);
    // Cleared before close, so that the descriptor is not closed twice even if close reports an
    // error. The destructor discards that error; a writer who needs to learn of late write errors
    // must call Close with error.
    handle_ = kNoHandle;
    return ::close(fd) == 0 || Fail(error);
}

} // namespace platform
