#pragma once

#include <string>
#include <vector>

namespace platform {

// The certificates the system trusts as roots for TLS, each DER-encoded, for
// a TLS library that does not read the system's trust by itself. Windows
// keeps them in its ROOT store, which OpenSSL does not look at; elsewhere
// OpenSSL's default paths are the system's bundle and the list is empty.
std::vector<std::string> SystemRootCertificates();

} // namespace platform
