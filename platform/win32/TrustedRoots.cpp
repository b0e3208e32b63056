/*
 * Copies the encoded certificates of the Windows ROOT store into strings that outlive it; a store
 * that cannot be opened gives an empty list.
 */
#include "platform/TrustedRoots.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wincrypt.h>

namespace platform {

std::vector<std::string> SystemRootCertificates() {
    std::vector<std::string> certificates;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr)
        return certificates;
    // Each call frees the context passed to it, so leaving the loop early would leak the current
    // one.
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr);
         certificate != nullptr; certificate = CertEnumCertificatesInStore(store, certificate)) {
        if (certificate->dwCertEncodingType & X509_ASN_ENCODING)
            certificates.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                                      certificate->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return certificates;
}

} // namespace platform
