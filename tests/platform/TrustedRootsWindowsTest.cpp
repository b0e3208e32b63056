#include "platform/TrustedRoots.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <windows.h>

#include <wincrypt.h>

// The mail library trusts what Windows trusts: a certificate put into the ROOT
// store is handed out. Written for the Wine prefix of the tests (on a real PC
// adding a root asks the user first); the root stays in the prefix, and Wine
// does not take it out again through CertDeleteCertificateFromStore, so the
// test does not look at a removal.

namespace {

bool Holds(const std::vector<std::string>& certificates, const std::string& der) {
    return std::find(certificates.begin(), certificates.end(), der) != certificates.end();
}

TEST(TrustedRoots, TheRootStoreIsHandedOut) {
    std::ifstream in(EMAILCLIENT_TEST_DATA_DIR "/platform/test-root.der", std::ios::binary);
    const std::string der(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(der.empty());

    // The store is closed before the roots are read: Wine writes the change
    // back on closing.
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
    const std::vector<std::string> with = platform::SystemRootCertificates();
    EXPECT_TRUE(Holds(with, der));
    EXPECT_GT(with.size(), 1u) << "the system's own roots are there too";
}

} // namespace
