#include "platform/FileTimes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

void SetFileCreationTime(const std::string& path, const DateTimeFields& /*localTime*/) {
    // Linux file systems set the birth time themselves and offer no call to
    // change it. The file is still opened, as for an attribute change, so a
    // missing or unreachable file fails here as it would where the time can
    // be set. O_PATH needs no read or write permission, like the attribute
    // right of other systems.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::system_category(), path);
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok)
        throw std::system_error(saved, std::system_category(), path);
    if (S_ISDIR(info.st_mode))
        throw std::system_error(EISDIR, std::system_category(), path);
}

} // namespace platform
