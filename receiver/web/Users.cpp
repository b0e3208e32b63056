/*
 * Manages the web users and their login sessions in two tables of the index, web_users and
 * web_sessions. A login goes through CheckUserPassword and then CreateSession, which hands out a
 * token and stores only its digest; later requests bring the token to FindSession, which hashes it
 * again to find the row, and EndSession deletes that row. Times come in as arguments in seconds,
 * so one call works with one moment throughout.
 */
#include "receiver/web/Users.h"
#include "receiver/mail/Hex.h"

#include "receiver/store/Index.h"

#include "platform/Random.h"
#include "setup/PasswordHash.h"

#include <Poco/Data/Statement.h>

#include <stdexcept>

using namespace Poco::Data::Keywords;

namespace {

// The digest has no salt, so the same token gives the same text each time and the row can be found
// by equality.
std::string TokenDigest(const std::string& token) {
    const TSha256Digest digest = Sha256(token);
    return HexOf(digest.data(), digest.size());
}

bool UserExists(Index& index, const std::string& name) {
    Poco::Int64 count = 0;
    index.Session() << index.Sql("SELECT COUNT(*) FROM web_users WHERE name = ?"), into(count), bind(name), now;
    return count > 0;
}

} // namespace

// Each byte becomes two digits, so a size of 32 gives 64 characters, the length FindSession
// insists on.
std::string RandomHex(std::size_t size) {
    std::string bytes(size, '\0');
    std::string error;
    if (!platform::FillRandomBytes(bytes.data(), bytes.size(), &error))
        throw std::runtime_error("no random bytes: " + error);
    return HexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the whole length instead of returning at the first one, which
    // would make the time depend on the content.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The reason is written only on failure. Lengths count bytes, which equal characters here because
// only ASCII passes.
bool ValidUserName(const std::string& name, std::string& why) {
    if (name.empty() || name.size() > 64) {
        why = "a user name has 1 to 64 characters";
        return false;
    }
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '@' || c == '-')) {
            why = "a user name may hold only letters A-Z and a-z, digits and . _ @ -";
            return false;
        }
    return true;
}

bool ValidPassword(const std::string& password, std::string& why) {
    if (password.size() < 10) {
        why = "the password needs at least 10 characters";
        return false;
    }
    if (password.size() > 1024) {
        why = "the password is longer than 1024 bytes";
        return false;
    }
    return true;
}

// The checks come before the costly hash, and each failure leaves its reason in error. A database
// failure is thrown, not returned.
bool AddUser(Index& index, const std::string& name, const std::string& password, std::int64_t now,
             std::string& error, std::uint32_t iterations) {
    if (!ValidUserName(name, error) || !ValidPassword(password, error))
        return false;
    if (UserExists(index, name)) {
        error = "there is a user " + name + " already (remove it first to set a new password)";
        return false;
    }
    const std::string hash = MakePasswordHash(password, iterations);
    // The parameter now hides Poco's keyword of the same name, hence the qualified one at the end
    // that runs the statement.
    index.Session() << index.Sql("INSERT INTO web_users (name, password_hash, created) VALUES (?, ?, ?)"),
        bind(name), bind(hash), bind(static_cast<Poco::Int64>(now)), Poco::Data::Keywords::now;
    return true;
}

bool RemoveUser(Index& index, const std::string& name, std::string& error) {
    Poco::Data::Session& s = index.Session();
    if (!UserExists(index, name)) {
        error = "there is no user " + name;
        return false;
    }
    // Both deletions take effect together or not at all; a failure is rolled back and passed on to
    // the caller.
    s.begin();
    try {
        // SQLite's foreign keys may be off in a connection that did not ask
        // for them: the sessions go explicitly.
        s << index.Sql("DELETE FROM web_sessions WHERE user_name = ?"), bind(name), now;
        s << index.Sql("DELETE FROM web_users WHERE name = ?"), bind(name), now;
        s.commit();
    } catch (...) {
        s.rollback();
        throw;
    }
    return true;
}

std::vector<std::string> UserNames(Index& index) {
    std::vector<std::string> names;
    index.Session() << "SELECT name FROM web_users ORDER BY name", into(names), now;
    return names;
}

bool CheckUserPassword(Index& index, const std::string& name, const std::string& password) {
    // Read into a vector so that an unknown name shows as an empty result.
    std::vector<std::string> hashes;
    index.Session() << index.Sql("SELECT password_hash FROM web_users WHERE name = ?"), into(hashes), bind(name), now;
    // The same work for a name that does not exist.
    static const std::string kDecoy = MakePasswordHash("decoy password", std::string(16, 'x'), kWebPasswordIterations);
    // The decoy is built on the first call whether or not the name exists, with the default work
    // factor.
    const bool matches = PasswordMatches(password, hashes.empty() ? kDecoy : hashes.front());
    // The second condition refuses an unknown name even when the password given is the decoy's
    // own.
    return matches && !hashes.empty();
}

// Does not check the password; the caller must have done so. The returned token is the only copy,
// since the row keeps just its digest.
std::string CreateSession(Index& index, const std::string& user, std::int64_t at, WebSession& session) {
    const std::string token = RandomHex(32);
    session.User = user;
    session.Csrf = RandomHex(32);
    Poco::Data::Session& s = index.Session();
    // Ended sessions are swept whenever one begins.
    s << index.Sql("DELETE FROM web_sessions WHERE last_seen < ? OR created < ?"),
        bind(static_cast<Poco::Int64>(at - kSessionIdleSeconds)), bind(static_cast<Poco::Int64>(at - kSessionMaxSeconds)),
        now;
    s << index.Sql("INSERT INTO web_sessions (token_sha256, user_name, csrf, created, last_seen) VALUES (?, ?, ?, ?, ?)"),
        bind(TokenDigest(token)), bind(user), bind(session.Csrf), bind(static_cast<Poco::Int64>(at)),
        bind(static_cast<Poco::Int64>(at)), now;
    return token;
}

std::optional<WebSession> FindSession(Index& index, const std::string& token, std::int64_t at) {
    // A token is 64 hex digits; anything else is no session (and no query).
    if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    // The query and the update below use the digest; EndSession takes the token itself and hashes
    // it again.
    const std::string digest = TokenDigest(token);
    std::vector<std::string> users, csrfs;
    std::vector<Poco::Int64> created, lastSeen;
    // The join drops the sessions of a removed user in any case.
    index.Session() << index.Sql("SELECT s.user_name, s.csrf, s.created, s.last_seen FROM web_sessions s"
                                 " JOIN web_users u ON u.name = s.user_name WHERE s.token_sha256 = ?"),
        into(users), into(csrfs), into(created), into(lastSeen), bind(digest), now;
    if (users.empty())
        return std::nullopt;
    // Reaching a limit ends the session: last seen at 1000, it is gone at 8200, which is 7200
    // seconds later. The second limit counts from the login, which later requests never move.
    if (at - lastSeen.front() >= kSessionIdleSeconds || at - created.front() >= kSessionMaxSeconds) {
        EndSession(index, token);
        return std::nullopt;
    }
    // Written at most once a minute: reading a page costs no write.
    if (at - lastSeen.front() >= 60)
        index.Session() << index.Sql("UPDATE web_sessions SET last_seen = ? WHERE token_sha256 = ?"),
            bind(static_cast<Poco::Int64>(at)), bind(digest), now;
    return WebSession{users.front(), csrfs.front()};
}

// Ending a session that is already gone deletes nothing and is no error.
void EndSession(Index& index, const std::string& token) {
    index.Session() << index.Sql("DELETE FROM web_sessions WHERE token_sha256 = ?"), bind(TokenDigest(token)), now;
}
