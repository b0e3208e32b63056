#pragma once

#include <cstdint>
#include <string>

namespace platform {

// An exclusive lock on a file that other processes see: flock on POSIX,
// LockFileEx on Windows. The operating system drops it when the holder ends,
// also when it crashes, so a lock is never left behind. Two holders in one
// process exclude each other as two processes do.
//
// The holder writes a short note into the file (who holds it), which the
// others read for their message; the lock itself sits on a byte far past the
// note, so that reading the note never meets it.
//
// Not shared between threads: one object belongs to one thread at a time.
class FileLock {
public:
    enum class Result {
        Acquired,
        Busy,    // another holder has it
        Failed,  // the file cannot be opened or locked; see Error()
        Refused, // a link, folder, device or pipe stands there; see Error()
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // One attempt, without waiting. On Acquired the file holds note. Links
    // are never followed and only a regular file is used: a lock file that
    // anyone can replace by a link must not make the holder truncate or
    // create the link's target.
    Result TryAcquire(const std::string& path, const std::string& note);
    // Gives the lock up (also done by the destructor); the note is cleared first.
    void Release();
    bool Held() const { return handle_ != kNone; }
    const std::string& Error() const { return error_; }

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
    std::string error_;
};

// The id of this process, for the note.
unsigned long CurrentProcessId();

// The note that the holder of the lock at path wrote; empty when there is
// none, it cannot be read, or path is no regular file (links are not followed).
std::string ReadLockNote(const std::string& path);

} // namespace platform
