/*
 * Turns a password into a self-describing text record and checks an entry against one, on top of
 * its own SHA-256, HMAC and PBKDF2. Bytes pass from Pbkdf2HmacSha256 through THmacSha256, which
 * holds two TSha256 states primed with the password, down to 64-byte compressions.
 * MakePasswordHash writes scheme, iteration count, salt and derived key side by side.
 * PasswordMatches gets them back through ParseHash and repeats the derivation with the stored salt
 * and count, so a record stays checkable when the defaults change. The hashers are local to a
 * call, so calls share no mutable state.
 */
#include "setup/PasswordHash.h"

#include "platform/Random.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// --- SHA-256 (FIPS 180-4) -------------------------------------------------------

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t Rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

class TSha256 {
public:
    TSha256() { Reset(); }

    void Reset() {
        static constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(state_, kInit, sizeof state_);
        length_ = 0;
        used_ = 0;
    }

    // Tops up the pending block and compresses it as soon as it is full, so used_ is below 64
    // whenever this returns. With 60 bytes pending, 10 more are split into 4 that complete the
    // block and 6 that start the next.
    void Update(const std::uint8_t* data, std::size_t size) {
        length_ += size;
        while (size > 0) {
            const std::size_t take = std::min(size, sizeof block_ - used_);
            std::memcpy(block_ + used_, data, take);
            used_ += take;
            data += take;
            size -= take;
            if (used_ == sizeof block_) {
                Compress(block_);
                used_ = 0;
            }
        }
    }

    void Update(const std::string& data) {
        Update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }

    TSha256Digest Final() {
        // Taken before the padding, because Update counts padding bytes into length_ as well.
        const std::uint64_t bits = length_ * 8;
        const std::uint8_t pad = 0x80;
        Update(&pad, 1);
        const std::uint8_t zero = 0;
        // Zeros run up to byte 56 so that the 8 length bytes end the block exactly. A 3-byte
        // message stands at 4 after the 0x80 and gets 52 zeros; a 60-byte one stands at 61, fills
        // that block with 3 zeros and takes 56 more in a new one.
        while (used_ != 56)
            Update(&zero, 1);
        std::uint8_t tail[8];
        for (int i = 0; i < 8; ++i)
            tail[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        Update(tail, 8);
        TSha256Digest out;
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 4; ++k)
                out[4 * i + k] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * k));
        return out;
    }

private:
    void Compress(const std::uint8_t* p) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
                   (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) +
                                     ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const std::uint32_t t2 =
                (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each word is read before it is overwritten, and t1 and t2 were
            // computed from the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    std::uint32_t state_[8];
    std::uint64_t length_;
    std::uint8_t block_[64];
    std::size_t used_;
};

// HMAC with the key's inner and outer states prepared once, so that each
// PBKDF2 round costs two compressions.
class THmacSha256 {
public:
    // Zero-pads the key to one block, first hashing it to 32 bytes if it is longer than 64. Each
    // pad fills exactly one block, so both hashers are left with nothing pending.
    explicit THmacSha256(const std::string& key) {
        std::uint8_t block[64] = {};
        if (key.size() > sizeof block) {
            const TSha256Digest d = Sha256(key);
            std::memcpy(block, d.data(), d.size());
        } else {
            std::memcpy(block, key.data(), key.size());
        }
        std::uint8_t pad[64];
        for (int i = 0; i < 64; ++i)
            pad[i] = block[i] ^ 0x36;
        inner_.Update(pad, sizeof pad);
        for (int i = 0; i < 64; ++i)
            pad[i] = block[i] ^ 0x5c;
        outer_.Update(pad, sizeof pad);
        std::memset(block, 0, sizeof block);
    }

    // Works on copies of the primed states, since Final uses a hasher up; one object can so serve
    // many messages. A 32-byte message and its padding fit one block (32 + 1 + 8 = 41).
    TSha256Digest Mac(const std::uint8_t* data, std::size_t size) const {
        TSha256 in = inner_;
        in.Update(data, size);
        const TSha256Digest d = in.Final();
        TSha256 out = outer_;
        out.Update(d.data(), d.size());
        return out.Final();
    }

private:
    TSha256 inner_;
    TSha256 outer_;
};

const char* const kScheme = "pbkdf2-sha256";
constexpr std::uint32_t kMaxIterations = 10000000; // a garbage file must not freeze the dialog

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses Hex and also takes upper-case digits: "aF" gives 10 * 16 + 15 = 175. After a failure
// bytes may hold a partial result.
bool Unhex(const std::string& text, std::string& bytes) {
    if (text.empty() || text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v * 16 + d;
        }
        bytes += static_cast<char>(v);
    }
    return true;
}

// Accepts a record with exactly three colons. For one that begins "pbkdf2-sha256:200000:", a is 13
// and b is 20, so the count is the 6 characters from 14 on. The outputs may have changed even on
// failure, so callers must test the result first.
bool ParseHash(const std::string& stored, std::uint32_t& iterations, std::string& salt,
               std::string& key) {
    const std::size_t a = stored.find(':');
    if (a == std::string::npos || stored.compare(0, a, kScheme) != 0)
        return false;
    const std::size_t b = stored.find(':', a + 1);
    const std::size_t c = b == std::string::npos ? b : stored.find(':', b + 1);
    if (c == std::string::npos || stored.find(':', c + 1) != std::string::npos)
        return false;
    const std::string count = stored.substr(a + 1, b - a - 1);
    // Eight digits are enough for kMaxIterations and keep n below 100,000,000, so it cannot
    // overflow 32 bits before the range check.
    if (count.empty() || count.size() > 8)
        return false;
    std::uint32_t n = 0;
    for (char ch : count) {
        if (ch < '0' || ch > '9')
            return false;
        n = n * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    if (n < 1 || n > kMaxIterations)
        return false;
    iterations = n;
    // The lower limit refuses a key cut so short that a wrong entry could match by chance; the
    // upper one bounds the derivation to two 32-byte blocks.
    return Unhex(stored.substr(b + 1, c - b - 1), salt) && Unhex(stored.substr(c + 1), key) &&
           key.size() >= 16 && key.size() <= 64;
}

} // namespace

TSha256Digest Sha256(const std::string& data) {
    TSha256 h;
    h.Update(data);
    return h.Final();
}

TSha256Digest HmacSha256(const std::string& key, const std::string& data) {
    return THmacSha256(key).Mac(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::string Pbkdf2HmacSha256(const std::string& password, const std::string& salt,
                             std::uint32_t iterations, std::size_t length) {
    const THmacSha256 prf(password);
    std::string out;
    std::string first = salt + std::string(4, '\0');
    // Blocks are numbered from 1, big-endian after the salt, and give 32 bytes each: a length of
    // 48 takes block 1 whole and 16 bytes of block 2.
    for (std::uint32_t block = 1; out.size() < length; ++block) {
        for (int i = 0; i < 4; ++i)
            first[salt.size() + i] = static_cast<char>(block >> (24 - 8 * i));
        TSha256Digest u =
            prf.Mac(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
        TSha256Digest t = u;
        // Starts at 1 because u already holds the first iteration.
        for (std::uint32_t n = 1; n < iterations; ++n) {
            u = prf.Mac(u.data(), u.size());
            for (std::size_t i = 0; i < t.size(); ++i)
                t[i] ^= u[i];
        }
        out.append(reinterpret_cast<const char*>(t.data()),
                   std::min(t.size(), length - out.size()));
    }
    return out;
}

std::string MakePasswordHash(const std::string& password, const std::string& salt,
                             std::uint32_t iterations) {
    // The same count limits as in ParseHash; an empty salt would become an empty field, which
    // Unhex refuses. Without this check a record could be stored that no entry ever matches.
    if (iterations < 1 || iterations > kMaxIterations || salt.empty())
        throw std::invalid_argument("password hash: iteration count or salt out of range");
    return std::string(kScheme) + ":" + std::to_string(iterations) + ":" + Hex(salt) + ":" +
           Hex(Pbkdf2HmacSha256(password, salt, iterations, PasswordKeyBytes));
}

// The salt makes records of the same password differ, so compare through PasswordMatches, not by
// record text.
std::string MakePasswordHash(const std::string& password, std::uint32_t iterations) {
    std::string salt(PasswordSaltBytes, '\0');
    std::string error;
    if (!platform::FillRandomBytes(salt.data(), salt.size(), &error))
        throw std::runtime_error("No random bytes for the password salt: " + error);
    return MakePasswordHash(password, salt, iterations);
}

bool PasswordMatches(const std::string& entry, const std::string& storedHash) {
    std::uint32_t iterations = 0;
    std::string salt, key;
    if (entry.empty() || !ParseHash(storedHash, iterations, salt, key))
        return false;
    // Derives as many bytes as the stored key has, so the loop below stays within both strings.
    const std::string derived = Pbkdf2HmacSha256(entry, salt, iterations, key.size());
    // Collects differing bits over the whole key instead of stopping at the first mismatch, so the
    // time taken does not show how many leading bytes agreed.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        difference |= static_cast<unsigned char>(derived[i] ^ key[i]);
    return difference == 0;
}
