#include "platform/FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

FileLock::~FileLock() {
    Release();
}

FileLock::Result FileLock::TryAcquire(const std::string& path, const std::string& note) {
    Release();
    error_.clear();
    // Close-on-exec: a mailer started by the holder must not keep the lock
    // after the holder ends.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return Result::Failed;
    }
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace platform
