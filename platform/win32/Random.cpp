/*
 * Fills a buffer from the system's preferred random generator, chunk by chunk; size 0 succeeds
 * without touching it.
 */
#include "platform/Random.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <string>

namespace platform {

bool FillRandomBytes(void* buffer, std::size_t size, std::string* error) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // The length parameter is a 32-bit ULONG: 5 GiB goes as 4294967295 bytes, then 1073741825.
        const ULONG chunk =
            static_cast<ULONG>((std::min<std::size_t>)(size, (std::numeric_limits<ULONG>::max)()));
        const NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Negative NTSTATUS values are errors; earlier chunks stay written.
        if (status < 0) {
            if (error)
                *error = "BCryptGenRandom failed with status " +
                         std::to_string(static_cast<long>(status));
            return false;
        }
        p += chunk;
        size -= chunk;
    }
    return true;
}

} // namespace platform
