#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Index;

// The page's users and their sessions, kept in the index. Passwords are kept
// as salted PBKDF2-HMAC-SHA256 hashes; a session's token (the cookie) only
// as its SHA-256, so that a copy of the index opens no session.

// The work factor of new hashes (PBKDF2-HMAC-SHA256 rounds).
inline constexpr std::uint32_t kWebPasswordIterations = 600000;
// A session ends after this long without a request, and this long after its
// login in any case.
inline constexpr std::int64_t kSessionIdleSeconds = 2 * 3600;
inline constexpr std::int64_t kSessionMaxSeconds = 12 * 3600;

// Names: 1 to 64 of [A-Za-z0-9._@-]. Passwords: at least 10 bytes, at most
// 1024 (a longer one is a file picked by mistake).
bool ValidUserName(const std::string& name, std::string& why);
bool ValidPassword(const std::string& password, std::string& why);

bool AddUser(Index& index, const std::string& name, const std::string& password, std::int64_t now,
             std::string& error, std::uint32_t iterations = kWebPasswordIterations);
// Removes the user and ends every session of theirs.
bool RemoveUser(Index& index, const std::string& name, std::string& error);
std::vector<std::string> UserNames(Index& index);

// Whether name and password belong together. An unknown name costs the same
// work as a known one, so the answer's time does not tell names apart.
bool CheckUserPassword(Index& index, const std::string& name, const std::string& password);

struct WebSession {
    std::string User;
    std::string Csrf; // the token every form of this session carries
};

// A new session for the user: the cookie's token (random, 32 bytes as hex)
// and the session. Throws when the system gives no random bytes.
std::string CreateSession(Index& index, const std::string& user, std::int64_t now, WebSession& session);
// The session of a cookie's token, unless it ended (idle, too old, logged
// out, user removed).
std::optional<WebSession> FindSession(Index& index, const std::string& token, std::int64_t now);
void EndSession(Index& index, const std::string& token);

// 2 * size random bytes from the system's CSPRNG as lower-case hex.
std::string RandomHex(std::size_t size);
// Equal strings, compared in time that depends on their lengths only.
bool SameSecret(const std::string& a, const std::string& b);
