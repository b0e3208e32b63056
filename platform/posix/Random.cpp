/*
 * Fills a buffer from getrandom, which may deliver fewer bytes than asked, so the loop asks for
 * the rest. After a failure the buffer may be partly filled.
 */
#include "platform/Random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace platform {

bool FillRandomBytes(void* buffer, std::size_t size, std::string* error) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = std::strerror(errno);
            return false;
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace platform
