#include "platform/FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Opens the lock file without following a link and without blocking on a
// pipe; -1 with error set when it cannot be used (refused: it is no regular file).
int OpenRegular(const std::string& path, int flags, std::string& error, bool& refused) {
    refused = false;
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int code = errno;
        struct stat link {};
        const bool found = lstat(path.c_str(), &link) == 0;
        if (code == ELOOP || (found && S_ISLNK(link.st_mode))) {
            refused = true;
            error = "the lock file " + path + " is a symbolic link, which is not followed";
        } else if (found && !S_ISREG(link.st_mode)) {
            refused = true;
            error = "the lock file " + path + " is not a regular file";
        } else {
            error = std::strerror(code);
        }
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        refused = true;
        error = "the lock file " + path + " is not a regular file";
        return -1;
    }
    return fd;
}

} // namespace

FileLock::~FileLock() {
    Release();
}

FileLock::Result FileLock::TryAcquire(const std::string& path, const std::string& note) {
    Release();
    error_.clear();
    // Close-on-exec: a mailer started by the holder must not keep the lock
    // after the holder ends.
    bool refused = false;
    const int fd = OpenRegular(path, O_RDWR | O_CREAT, error_, refused);
    if (fd < 0)
        return refused ? Result::Refused : Result::Failed;
    // flock, not fcntl: an fcntl lock would vanish when any other descriptor
    // of the file in this process is closed, as reading a note does.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        close(fd);
        if (code == EWOULDBLOCK)
            return Result::Busy;
        error_ = std::strerror(code);
        return Result::Failed;
    }
    handle_ = fd;
    // The note only informs; a failure to write it leaves the lock intact.
    if (ftruncate(fd, 0) == 0) {
        const ssize_t written = pwrite(fd, note.data(), note.size(), 0);
        (void)written;
    }
    return Result::Acquired;
}

void FileLock::Release() {
    if (handle_ == kNone)
        return;
    const int fd = static_cast<int>(handle_);
    handle_ = kNone;
    // Cleared while still held, so that no new holder's note is touched.
    if (ftruncate(fd, 0) != 0) {
        // A stale note is only shown to someone who finds the lock taken.
    }
    flock(fd, LOCK_UN);
    close(fd);
}

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(getpid());
}

std::string ReadLockNote(const std::string& path) {
    std::string error;
    bool refused = false;
    const int fd = OpenRegular(path, O_RDONLY, error, refused);
    if (fd < 0)
        return {};
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace platform
