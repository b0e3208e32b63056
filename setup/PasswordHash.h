#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Salted, slow hashes of the set-up dialog's expected passwords, so that the
// settings file never holds a password itself. Stored form, all 7-bit:
//
//   pbkdf2-sha256:<iterations>:<salt, hex>:<derived key, hex>
//
// PBKDF2-HMAC-SHA256 (RFC 8018) over the password's UTF-8 bytes.

inline constexpr std::uint32_t DefaultPasswordIterations = 200000;
inline constexpr std::size_t PasswordSaltBytes = 16;
inline constexpr std::size_t PasswordKeyBytes = 32;

using TSha256Digest = std::array<std::uint8_t, 32>;

TSha256Digest Sha256(const std::string& data);
TSha256Digest HmacSha256(const std::string& key, const std::string& data);

// The derived key of Length bytes as a byte string.
std::string Pbkdf2HmacSha256(const std::string& password, const std::string& salt,
                             std::uint32_t iterations, std::size_t length);

// The stored form for password under a fresh random salt. Throws
// std::runtime_error when the system has no random bytes to give.
std::string MakePasswordHash(const std::string& password,
                             std::uint32_t iterations = DefaultPasswordIterations);

// The same under the given salt (for checks against known values).
std::string MakePasswordHash(const std::string& password, const std::string& salt,
                             std::uint32_t iterations);

// True when entry is the password behind storedHash. An empty entry, an empty
// or malformed stored hash never match. The derived keys are compared in
// constant time.
bool PasswordMatches(const std::string& entry, const std::string& storedHash);
