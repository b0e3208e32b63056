/*
 * Supplies no system root certificates here: the list is empty.
 */
#include "platform/TrustedRoots.h"

namespace platform {

std::vector<std::string> SystemRootCertificates() {
    return {};
}

} // namespace platform
