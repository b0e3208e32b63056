/*
 * Runs the password hashing against published vectors layer by layer, from the plain digest
 * through the keyed one to the derived key, and then checks the stored text form built on top. The
 * Hex helpers turn raw bytes into lower-case hex so that results compare with the printed vectors.
 * The later tests feed strings made by MakePasswordHash back to PasswordMatches, and also break
 * such a string in one place at a time.
 */
#include "setup/PasswordHash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading each byte as unsigned keeps the index in range: where char is signed, 0xC3 would be
    // negative and c >> 4 would point before the table. Here it gives 12 and 3, so "c3".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Hex(const TSha256Digest& d) {
    return Hex(std::string(d.begin(), d.end()));
}

// FIPS 180-4 examples and the long message of the NIST test set.
TEST(PasswordHash, Sha256KnownAnswers) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Sha256(c.message)), c.digest)
            << "message of " << c.message.size() << " bytes";
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than one block).
TEST(PasswordHash, HmacSha256KnownAnswers) {
    EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                             "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 7914 section 11: 64-byte keys, so two PBKDF2 blocks each.
TEST(PasswordHash, Pbkdf2KnownAnswers) {
    EXPECT_EQ(Hex(Pbkdf2HmacSha256("passwd", "salt", 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    EXPECT_EQ(Hex(Pbkdf2HmacSha256("Password", "NaCl", 80000, 64)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    // A length that is not a whole number of blocks is the start of the longer key.
    EXPECT_EQ(Hex(Pbkdf2HmacSha256("passwd", "salt", 1, 40)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645");
}

TEST(PasswordHash, StoredFormMatchesOnlyItsPassword) {
    const std::string stored = MakePasswordHash("s3cret \xC3\xA4", "0123456789abcdef", 1000);
    EXPECT_EQ(stored.rfind("pbkdf2-sha256:1000:30313233343536373839616263646566:", 0), 0u)
        << stored;
    // A 16-byte salt takes 32 hex digits and a 32-byte key 64, with one colon between them: 19 +
    // 32 + 1 + 64 = 116 characters.
    EXPECT_EQ(stored.size(), std::string("pbkdf2-sha256:1000:").size() + 32 + 1 + 64);
    EXPECT_TRUE(PasswordMatches("s3cret \xC3\xA4", stored));
    for (const char* wrong : {"s3cret", "S3cret \xC3\xA4", "s3cret \xC3\xA4 ", ""})
        EXPECT_FALSE(PasswordMatches(wrong, stored)) << wrong;
}

// No salt is passed here, so the two calls have to differ by a salt of their own making; each
// string carries its salt, which is why both still match.
TEST(PasswordHash, FreshSaltsMakeDifferentHashesOfOnePassword) {
    const std::string a = MakePasswordHash("same", 10);
    const std::string b = MakePasswordHash("same", 10);
    EXPECT_NE(a, b);
    EXPECT_TRUE(PasswordMatches("same", a));
    EXPECT_TRUE(PasswordMatches("same", b));
}

TEST(PasswordHash, EmptyOrMalformedStoredHashesMatchNothing) {
    const std::string good = MakePasswordHash("pw", "saltsalt", 5);
    // The true key goes into the broken strings that carry one, so that a refusal comes from the
    // defect and not from a wrong key. The 16-digit case is the real start of the key, so
    // comparing just the given length would accept it.
    const std::string key = good.substr(good.rfind(':') + 1);
    const std::string cases[] = {
        "",
        "pw",
        "pbkdf2-sha1:5:" + Hex("saltsalt") + ":" + key,
        "pbkdf2-sha256:0:" + Hex("saltsalt") + ":" + key,
        "pbkdf2-sha256:99999999:" + Hex("saltsalt") + ":" + key, // would freeze the dialog
        "pbkdf2-sha256:-5:" + Hex("saltsalt") + ":" + key,
        "pbkdf2-sha256:5::" + key,
        "pbkdf2-sha256:5:" + Hex("saltsalt") + ":",
        "pbkdf2-sha256:5:" + Hex("saltsalt") + ":" + key.substr(1),
        "pbkdf2-sha256:5:" + Hex("saltsalt") + "x:" + key,
        "pbkdf2-sha256:5:" + Hex("saltsalt") + ":" + key + ":",
        "pbkdf2-sha256:5:" + Hex("saltsalt") + ":" +
            key.substr(0, 16), // 8-byte key: too short to count
    };
    // The intact string has to match first; otherwise the refusals below would prove nothing.
    EXPECT_TRUE(PasswordMatches("pw", good));
    for (const std::string& stored : cases)
        EXPECT_FALSE(PasswordMatches("pw", stored)) << stored;
}

} // namespace
