/*
 * Flushes a file to disk and renames one file over another, reporting a failure as the path plus
 * the errno text. For contents that must survive a crash, flush the source before replacing the
 * target with it.
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

bool Fail(std::string* error, const std::string& what) {
    if (error)
        *error = what + ": " + std::strerror(errno);
    return false;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

bool FlushFileToDisk(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(error, path);
    const bool ok = ::fsync(fd) == 0;
    // close may overwrite errno, and Fail still has to read the error fsync left.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok || Fail(error, path);
}

bool ReplaceFileAtomically(const std::string& source, const std::string& target,
                           std::string* error) {
    if (::rename(source.c_str(), target.c_str()) != 0)
        return Fail(error, target);
    // The rename itself is durable only once the folder's entry is on disk.
    const int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::string LastErrorText() {
    return std::strerror(errno);
}

} // namespace platform
