// Windows only: puts a PEM certificate into the current user's ROOT store, so
// that programs started afterwards trust it as a PC trusts a root its
// administrator installed.
//   add_root_certificate CERT.pem
// Made for the Wine prefix of the tests: on a real PC, adding a root to the
// user's store first asks the user in a dialog.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <windows.h>

#include <wincrypt.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: add_root_certificate CERT.pem\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string pem(std::istreambuf_iterator<char>(in), {});
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                             CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                             nullptr)) {
        std::fprintf(stderr, "%s: no PEM certificate\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr)) {
        std::fprintf(stderr, "%s: cannot decode the certificate\n", argv[1]);
        return 1;
    }
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        std::fprintf(stderr, "cannot open the ROOT store (%lu)\n", GetLastError());
        return 1;
    }
    const bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = GetLastError();
    // Wine writes the store back when it is closed.
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "cannot add the certificate (%lu)\n", error);
        return 1;
    }
    return 0;
}
