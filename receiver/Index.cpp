/*
 * Keeps the record of received transmissions in SQLite or PostgreSQL and answers questions about
 * it. Index::Open picks the database from the URL and brings its tables up to date before handing
 * out the object, so the other methods can count on the current schema. Record writes a mail, its
 * machine and its mailbox's checkpoint in one transaction, and the listing methods turn rows into
 * structs by column name. SQL meant for both databases uses ? placeholders, which Sql rewrites for
 * PostgreSQL. All queries share one session, which also holds the PostgreSQL locks; with SQLite,
 * named locks are files beside the database.
 */
#include "receiver/Index.h"

#include <Poco/Data/PostgreSQL/Connector.h>
#include <Poco/Data/RecordSet.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Statement.h>

#include <libpq-fe.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

using namespace Poco::Data::Keywords;
using Poco::Data::RecordSet;
using Poco::Data::Statement;

namespace {

// Each migration is a list of statements; {ID} becomes the dialect's
// self-numbering key. A migration, once released, never changes: a new one
// follows it.
const std::vector<std::vector<std::string>>& Migrations() {
    // A list's place is its version: Migrate records list i as version i + 1. New lists therefore
    // go at the end; one put in between would shift the numbers, and a database already past that
    // number would skip it. The UNIQUE constraints also carry Record's ON CONFLICT clauses.
    static const std::vector<std::vector<std::string>> kMigrations = {
        {
            "CREATE TABLE customers (id {ID}, name TEXT NOT NULL UNIQUE,"
            " period_seconds BIGINT, grace_seconds BIGINT)",
            "CREATE TABLE lines (id {ID}, customer_id BIGINT NOT NULL REFERENCES customers(id),"
            " name TEXT NOT NULL, UNIQUE (customer_id, name))",
            "CREATE TABLE machines (id {ID}, serial TEXT NOT NULL UNIQUE,"
            " customer_id BIGINT NOT NULL REFERENCES customers(id),"
            " line_id BIGINT NOT NULL REFERENCES lines(id),"
            " ctp_type TEXT NOT NULL, client_version TEXT NOT NULL,"
            " disk_serial TEXT NOT NULL, teamviewer_id TEXT NOT NULL,"
            " first_seen BIGINT NOT NULL, last_seen BIGINT NOT NULL,"
            " period_seconds BIGINT, grace_seconds BIGINT, paused_until BIGINT)",
            "CREATE TABLE transmissions (id {ID}, received BIGINT NOT NULL, mail_date TEXT NOT NULL,"
            " source TEXT NOT NULL, source_key TEXT NOT NULL,"
            " uidvalidity BIGINT NOT NULL, uid BIGINT NOT NULL, message_id TEXT NOT NULL,"
            " raw_sha256 TEXT NOT NULL, zip_sha256 TEXT NOT NULL,"
            " raw_size BIGINT NOT NULL, zip_size BIGINT NOT NULL, entries BIGINT NOT NULL,"
            " serial TEXT NOT NULL, machine_id BIGINT REFERENCES machines(id),"
            " info TEXT NOT NULL, stored_path TEXT NOT NULL,"
            " status TEXT NOT NULL CHECK (status IN ('accepted', 'duplicate', 'rejected')),"
            " reason TEXT NOT NULL, detail TEXT NOT NULL, recorded BIGINT NOT NULL)",
            "CREATE INDEX transmissions_raw ON transmissions (raw_sha256)",
            "CREATE INDEX transmissions_source ON transmissions (source, source_key)",
            "CREATE INDEX transmissions_machine ON transmissions (machine_id, received)",
            "CREATE INDEX transmissions_serial_message ON transmissions (serial, message_id)",
            // At most one accepted transmission per raw mail, whatever runs at once.
            "CREATE UNIQUE INDEX transmissions_accepted_once ON transmissions (raw_sha256)"
            " WHERE status = 'accepted'",
            "CREATE TABLE checkpoints (mailbox TEXT PRIMARY KEY, uidvalidity BIGINT NOT NULL,"
            " last_uid BIGINT NOT NULL, updated BIGINT NOT NULL)",
            "CREATE TABLE info_changes (id {ID}, machine_id BIGINT NOT NULL REFERENCES machines(id),"
            " field TEXT NOT NULL, old_value TEXT NOT NULL, new_value TEXT NOT NULL,"
            " changed BIGINT NOT NULL, transmission_id BIGINT)",
        },
        {
            // The watch: machines registered before they first transmit, and
            // what the last digest told of each machine and of the fleet.
            "CREATE TABLE registered_machines (serial TEXT PRIMARY KEY, customer TEXT NOT NULL,"
            " line TEXT NOT NULL, registered BIGINT NOT NULL)",
            "CREATE TABLE watch_state (serial TEXT PRIMARY KEY, reported TEXT NOT NULL,"
            " reported_at BIGINT NOT NULL)",
            "CREATE TABLE watch_digests (id {ID}, sent BIGINT NOT NULL, changes BIGINT NOT NULL,"
            " fleet TEXT NOT NULL)",
        },
        {
            // The page: its users (PBKDF2 hashes) and their sessions, kept
            // by the SHA-256 of the cookie's token only.
            "CREATE TABLE web_users (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL,"
            " created BIGINT NOT NULL)",
            "CREATE TABLE web_sessions (token_sha256 TEXT PRIMARY KEY,"
            " user_name TEXT NOT NULL REFERENCES web_users(name) ON DELETE CASCADE,"
            " csrf TEXT NOT NULL, created BIGINT NOT NULL, last_seen BIGINT NOT NULL)",
            "CREATE INDEX web_sessions_user ON web_sessions (user_name)",
            // The overview's sparklines read the last 30 days of all machines.
            "CREATE INDEX transmissions_received ON transmissions (received)",
        },
    };
    return kMigrations;
}

// Poco's connector takes libpq's "key=value" form only; libpq itself reads
// the URL, percent-encoding and all, so its reading is the one used.
std::string KeyValueConnection(const std::string& url) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        // The text is copied first because PQfreemem releases it before the throw.
        const std::string why = message ? message : "cannot be read";
        PQfreemem(message);
        throw std::runtime_error("the database URL " + why);
    }
    std::string out;
    // The array ends at an entry without a keyword. Options the URL does not give have no value
    // and are left out, so libpq applies its own defaults when connecting.
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val)
            continue;
        std::string value;
        // Values are quoted so that spaces and empty values survive, and quotes and backslashes
        // inside are escaped: the password a'b comes out as password='a\'b'.
        for (const char* c = o->val; *c; ++c) {
            if (*c == '\'' || *c == '\\')
                value += '\\';
            value += *c;
        }
        out += std::string(out.empty() ? "" : " ") + o->keyword + "='" + value + "'";
    }
    PQconninfoFree(options);
    return out;
}

// A session can be made by connector name only after this has run. The once_flag lets every Open
// call it, from several threads too, with a single registration.
void RegisterConnectors() {
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Data::SQLite::Connector::registerConnector();
        Poco::Data::PostgreSQL::Connector::registerConnector();
    });
}

// NULL becomes an empty string here and 0 in Number, so callers cannot tell it from a stored empty
// value. The MAX(received) of a machine without transmissions, for example, reads as 0.
std::string Text(RecordSet& rows, const std::string& column) {
    const Poco::Dynamic::Var& value = rows[column];
    return value.isEmpty() ? std::string() : value.convert<std::string>();
}

std::int64_t Number(RecordSet& rows, const std::string& column) {
    const Poco::Dynamic::Var& value = rows[column];
    return value.isEmpty() ? 0 : value.convert<Poco::Int64>();
}

// Finds columns by name, so their order in the SELECT does not matter, but every name in
// kTransmissionColumns must be in the result. The row's id, machine_id and recorded time are not
// read back.
TransmissionRecord ReadTransmission(RecordSet& rows) {
    TransmissionRecord r;
    r.Received = Number(rows, "received");
    r.MailDate = Text(rows, "mail_date");
    r.Source = Text(rows, "source");
    r.SourceKey = Text(rows, "source_key");
    r.UidValidity = Number(rows, "uidvalidity");
    r.Uid = Number(rows, "uid");
    r.MessageId = Text(rows, "message_id");
    r.RawSha256 = Text(rows, "raw_sha256");
    r.ZipSha256 = Text(rows, "zip_sha256");
    r.RawSize = Number(rows, "raw_size");
    r.ZipSize = Number(rows, "zip_size");
    r.Entries = Number(rows, "entries");
    r.Serial = Text(rows, "serial");
    r.InfoJson = Text(rows, "info");
    r.StoredPath = Text(rows, "stored_path");
    r.Status = Text(rows, "status");
    r.Reason = Text(rows, "reason");
    r.Detail = Text(rows, "detail");
    return r;
}

// Serves both the SELECTs and the INSERT in Record. There the order counts, because the values are
// bound by position: a new column needs a placeholder and a bind at the same place, and a line in
// ReadTransmission.
const char* kTransmissionColumns =
    "received, mail_date, source, source_key, uidvalidity, uid, message_id, raw_sha256,"
    " zip_sha256, raw_size, zip_size, entries, serial, info, stored_path, status, reason, detail";

// Only accepted transmissions carry a machine_id (Record), so both figures
// come from the index on (machine_id, received) alone, without reading a row.
const char* kMachineSelect =
    "SELECT m.serial AS serial, c.name AS customer, l.name AS line, m.ctp_type AS ctp_type,"
    " m.client_version AS client_version, m.first_seen AS first_seen,"
    " (SELECT MAX(t.received) FROM transmissions t WHERE t.machine_id = m.id) AS last_received,"
    " (SELECT COUNT(*) FROM transmissions t WHERE t.machine_id = m.id) AS transmissions"
    " FROM machines m JOIN customers c ON c.id = m.customer_id JOIN lines l ON l.id = m.line_id";

// The names are the aliases given in kMachineSelect, so renaming one there means renaming it here.
MachineRow ReadMachine(RecordSet& rows) {
    MachineRow m;
    m.Serial = Text(rows, "serial");
    m.Customer = Text(rows, "customer");
    m.Line = Text(rows, "line");
    m.CtpType = Text(rows, "ctp_type");
    m.ClientVersion = Text(rows, "client_version");
    m.FirstSeen = Number(rows, "first_seen");
    m.LastReceived = Number(rows, "last_received");
    m.Transmissions = Number(rows, "transmissions");
    return m;
}

} // namespace

std::unique_ptr<Index> Index::Open(const std::string& url) {
    RegisterConnectors();
    std::unique_ptr<Poco::Data::Session> session;
    bool postgres = false;
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        session = std::make_unique<Poco::Data::Session>("PostgreSQL", KeyValueConnection(url));
        postgres = true;
        *session << "SET client_min_messages = warning", now;
    } else {
        const std::string path = url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
        session = std::make_unique<Poco::Data::Session>("SQLite", path);
        // Several readers beside one writer; a writer waits for another.
        *session << "PRAGMA journal_mode=WAL", now;
        *session << "PRAGMA busy_timeout=30000", now;
        *session << "PRAGMA foreign_keys=ON", now;
    }
    std::unique_ptr<Index> index(new Index(std::move(session), postgres));
    if (!postgres)
        index->sqlitePath_ = url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
    index->Migrate();
    return index;
}

Index::Index(std::unique_ptr<Poco::Data::Session> session, bool postgres)
    : session_(std::move(session)), postgres_(postgres) {}

// Numbers the placeholders from left to right: "a = ? AND b = ?" becomes "a = $1 AND b = $2".
// Every question mark is replaced, also one inside a quoted literal, so the text may hold them as
// placeholders only.
std::string Index::Sql(const std::string& text) const {
    if (!postgres_)
        return text;
    std::string out;
    int n = 0;
    for (char c : text) {
        if (c == '?')
            out += "$" + std::to_string(++n);
        else
            out += c;
    }
    return out;
}

// Applies the lists the database does not have yet, all in one transaction: if a statement fails,
// neither its tables nor its version number remain. On PostgreSQL the advisory lock belongs to the
// transaction and goes with the commit or rollback. Its single 64-bit key lies in a separate space
// from the two-part keys of TryClaim and AdvisoryLock.
void Index::Migrate() {
    Poco::Data::Session& s = *session_;
    const std::string id = postgres_ ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    s.begin();
    try {
        // Runs that open a new index at once take turns (SQLite: the first
        // write takes the database's write lock).
        if (postgres_)
            s << "SELECT pg_advisory_xact_lock(2100)", now;
        s << "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied BIGINT NOT NULL)",
            now;
        // Matches no row, as versions start at 1, but still counts as a write. It is needed
        // because CREATE TABLE IF NOT EXISTS writes nothing once the table is there.
        if (!postgres_)
            s << "UPDATE schema_migrations SET applied = applied WHERE version < 0", now;
        // Read after the locking statements, not before, since another run may have migrated while
        // this one waited. At version 1 the loop starts at i = 1, the second list, and records it
        // as version 2. A database newer than this list skips the loop.
        int version = SchemaVersion();
        for (std::size_t i = static_cast<std::size_t>(version); i < Migrations().size(); ++i) {
            for (std::string statement : Migrations()[i]) {
                // Works on a copy of the statement, since the shared list must keep its {ID}
                // marks.
                for (std::size_t at; (at = statement.find("{ID}")) != std::string::npos;)
                    statement.replace(at, 4, id);
                s << statement, now;
            }
            s << Sql("INSERT INTO schema_migrations (version, applied) VALUES (?, ?)"),
                bind(static_cast<int>(i + 1)), bind(static_cast<Poco::Int64>(std::time(nullptr))), now;
        }
        s.commit();
    } catch (...) {
        s.rollback();
        throw;
    }
}

// An empty table gives 0, meaning that no migration has run. The table itself must exist, which is
// why Migrate creates it first.
int Index::SchemaVersion() {
    int version = 0;
    *session_ << "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", into(version), now;
    return version;
}

// Tells whether this very mail from this very place was recorded before: the status of its oldest
// row, or an empty string if there is none. A mail first accepted and later recorded again as a
// duplicate still answers "accepted".
std::string Index::Handled(const std::string& source, const std::string& sourceKey,
                           const std::string& rawSha256) {
    std::vector<std::string> statuses;
    *session_ << Sql("SELECT status FROM transmissions WHERE source = ? AND source_key = ? AND raw_sha256 = ?"
                     " ORDER BY id"),
        into(statuses), bind(source), bind(sourceKey), bind(rawSha256), now;
    return statuses.empty() ? std::string() : statuses.front();
}

// Looks across all sources for an accepted transmission with the same raw bytes, or with the same
// serial and message ID. An empty message ID never matches; otherwise two different mails of one
// machine that both lack an ID would count as twins. The result is the oldest match, or 0, which
// is no row's id because the keys start at 1.
std::int64_t Index::AcceptedTwin(const std::string& rawSha256, const std::string& serial,
                                 const std::string& messageId) {
    std::vector<Poco::Int64> ids;
    *session_ << Sql("SELECT id FROM transmissions WHERE status = 'accepted' AND (raw_sha256 = ?"
                     " OR (serial = ? AND message_id = ? AND message_id <> '')) ORDER BY id"),
        into(ids), bind(rawSha256), bind(serial), bind(messageId), now;
    return ids.empty() ? 0 : ids.front();
}

// Table and column names cannot be bound, so they go into the SQL as they are and must be fixed
// names from the code, as in Record's calls. Only the value is bound. No match gives 0.
std::int64_t Index::IdOf(const std::string& table, const std::string& whereColumn,
                         const std::string& value) {
    std::vector<Poco::Int64> ids;
    *session_ << Sql("SELECT id FROM " + table + " WHERE " + whereColumn + " = ?"), into(ids),
        bind(value), now;
    return ids.empty() ? 0 : ids.front();
}

// Stores one transmission and returns its row id. For an accepted one it first finds or creates
// the customer, line and machine, because the new row refers to the machine; then come the
// transmission, the checkpoint and beforeCommit. Any exception undoes all of it and is passed on,
// so a second accepted row with the same raw_sha256, which the unique index refuses, leaves no new
// customer behind either.
std::int64_t Index::Record(const TransmissionRecord& r, const InfoBlockValues* info,
                           const std::function<void()>& beforeCommit) {
    Poco::Data::Session& s = *session_;
    s.begin();
    try {
        Poco::Int64 machineId = 0;
        // Without info there is nothing to describe a machine with, so such a row is stored
        // without a machine_id even if its status is "accepted".
        const bool accepted = r.Status == "accepted" && info != nullptr;
        if (accepted) {
            const InfoBlockValues& v = *info;
            // Insert, then look up: the id is found the same way whether the row is new or was
            // there before, and a name added by another run meanwhile causes no error.
            s << Sql("INSERT INTO customers (name) VALUES (?) ON CONFLICT DO NOTHING"),
                bind(v[InfoKey::Customer]), now;
            const Poco::Int64 customerId = IdOf("customers", "name", v[InfoKey::Customer]);
            s << Sql("INSERT INTO lines (customer_id, name) VALUES (?, ?) ON CONFLICT DO NOTHING"),
                bind(customerId), bind(v[InfoKey::LineName]), now;
            std::vector<Poco::Int64> lineIds;
            s << Sql("SELECT id FROM lines WHERE customer_id = ? AND name = ?"), into(lineIds),
                bind(customerId), bind(v[InfoKey::LineName]), now;
            // The line must exist by now; at() throws if it does not, which rolls everything back.
            const Poco::Int64 lineId = lineIds.at(0);

            Statement select(s);
            select << Sql("SELECT id, disk_serial, teamviewer_id, last_seen FROM machines WHERE serial = ?"),
                bind(r.Serial);
            select.execute();
            RecordSet rows(select);
            // First accepted mail of this serial: its time becomes both first_seen and last_seen,
            // and no change is logged, as there is nothing to compare with.
            if (rows.rowCount() == 0) {
                s << Sql("INSERT INTO machines (serial, customer_id, line_id, ctp_type, client_version,"
                         " disk_serial, teamviewer_id, first_seen, last_seen)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    bind(r.Serial), bind(customerId), bind(lineId), bind(v[InfoKey::CtpType]),
                    bind(v[InfoKey::ClientVersion]), bind(v[InfoKey::DiskSerial]),
                    bind(v[InfoKey::TeamviewerId]), bind(static_cast<Poco::Int64>(r.Received)),
                    bind(static_cast<Poco::Int64>(r.Received)), now;
                machineId = IdOf("machines", "serial", r.Serial);
            } else {
                rows.moveFirst();
                machineId = Number(rows, "id");
                const std::string oldDisk = Text(rows, "disk_serial");
                const std::string oldRemote = Text(rows, "teamviewer_id");
                const std::int64_t lastSeen = Number(rows, "last_seen");
                // Only a newer mail describes the machine as it is now; an
                // older one arriving late (back-fill) changes nothing.
                if (r.Received >= lastSeen) {
                    // Logs a field only when its value differs, under the mail's time rather than
                    // the present. Just the disk serial and the TeamViewer ID have a history;
                    // customer, line, type and client version are overwritten by the UPDATE below
                    // without a trace.
                    auto change = [&](const char* field, const std::string& before, const std::string& after) {
                        if (before == after)
                            return;
                        s << Sql("INSERT INTO info_changes (machine_id, field, old_value, new_value, changed)"
                                 " VALUES (?, ?, ?, ?, ?)"),
                            bind(machineId), bind(std::string(field)), bind(before), bind(after),
                            bind(static_cast<Poco::Int64>(r.Received)), now;
                    };
                    change("disk_serial", oldDisk, v[InfoKey::DiskSerial]);
                    change("teamviewer_id", oldRemote, v[InfoKey::TeamviewerId]);
                    s << Sql("UPDATE machines SET customer_id = ?, line_id = ?, ctp_type = ?, client_version = ?,"
                             " disk_serial = ?, teamviewer_id = ?, last_seen = ? WHERE id = ?"),
                        bind(customerId), bind(lineId), bind(v[InfoKey::CtpType]),
                        bind(v[InfoKey::ClientVersion]), bind(v[InfoKey::DiskSerial]),
                        bind(v[InfoKey::TeamviewerId]), bind(static_cast<Poco::Int64>(r.Received)),
                        bind(machineId), now;
                } else {
                    // A late mail can still move the beginning back: with first_seen 150 and
                    // last_seen 200, one received at 100 sets first_seen to 100, while one
                    // received at 170 changes nothing.
                    s << Sql("UPDATE machines SET first_seen = ? WHERE id = ? AND first_seen > ?"),
                        bind(static_cast<Poco::Int64>(r.Received)), bind(machineId),
                        bind(static_cast<Poco::Int64>(r.Received)), now;
                }
            }
        }
        // machine_id is set for accepted transmissions only: the questions
        // about machines count and date them by it alone.
        Statement insert(s);
        // Eighteen placeholders match kTransmissionColumns, followed by machine_id and recorded.
        // For a row without a machine, NULL stands in the text itself, so it takes no bind.
        insert << Sql(std::string("INSERT INTO transmissions (") + kTransmissionColumns +
                      ", machine_id, recorded) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
                      (accepted ? "?" : "NULL") + ", ?)"),
            bind(static_cast<Poco::Int64>(r.Received)), bind(r.MailDate), bind(r.Source), bind(r.SourceKey),
            bind(static_cast<Poco::Int64>(r.UidValidity)), bind(static_cast<Poco::Int64>(r.Uid)),
            bind(r.MessageId), bind(r.RawSha256), bind(r.ZipSha256), bind(static_cast<Poco::Int64>(r.RawSize)),
            bind(static_cast<Poco::Int64>(r.ZipSize)), bind(static_cast<Poco::Int64>(r.Entries)),
            bind(r.Serial), bind(r.InfoJson), bind(r.StoredPath), bind(r.Status), bind(r.Reason),
            bind(r.Detail);
        // Binds count by position: the machine has to come after the eighteen columns and before
        // the recording time.
        if (accepted)
            insert, bind(machineId);
        insert, bind(static_cast<Poco::Int64>(std::time(nullptr)));
        insert.execute();
        std::vector<Poco::Int64> ids;
        // The same source and key may have been recorded before, so the highest id picks the
        // latest row.
        s << Sql("SELECT MAX(id) FROM transmissions WHERE source = ? AND source_key = ?"), into(ids),
            bind(r.Source), bind(r.SourceKey), now;
        // Only a mail with a UID moves the mailbox's checkpoint. Under the same uidvalidity
        // last_uid never goes back: with 50 stored, a mail with UID 40 leaves 50. Under a
        // different uidvalidity the old UIDs no longer compare, so 40 replaces 50.
        if (r.Uid > 0) {
            s << Sql("INSERT INTO checkpoints (mailbox, uidvalidity, last_uid, updated) VALUES (?, ?, ?, ?)"
                     " ON CONFLICT (mailbox) DO UPDATE SET uidvalidity = excluded.uidvalidity,"
                     " last_uid = CASE WHEN checkpoints.uidvalidity = excluded.uidvalidity AND"
                     " checkpoints.last_uid > excluded.last_uid THEN checkpoints.last_uid"
                     " ELSE excluded.last_uid END, updated = excluded.updated"),
                bind(r.Source), bind(static_cast<Poco::Int64>(r.UidValidity)),
                bind(static_cast<Poco::Int64>(r.Uid)), bind(static_cast<Poco::Int64>(std::time(nullptr))),
                now;
        }
        // Runs while the transaction is still open, so that work which must succeed together with
        // the record can stop it: if the callback throws, nothing is stored.
        if (beforeCommit)
            beforeCommit();
        s.commit();
        return ids.empty() ? 0 : ids.front();
    } catch (...) {
        s.rollback();
        throw;
    }
}

// Asks for the sole right to handle one mail and does not wait: false means another session holds
// it. SQLite has no such claim, and the answer is always true. PostgreSQL grants a lock again to
// the session that already has it, so this does not guard against a second claim through the same
// Index, and each successful claim needs its own Release.
bool Index::TryClaim(const std::string& source, std::int64_t uid) {
    if (!postgres_)
        return true;
    // Two 32-bit keys: the mailbox's hash and the UID. A session lock: it
    // ends with the connection, also when the process dies.
    int mailbox = 0;
    *session_ << "SELECT hashtext($1)", into(mailbox), bind(source), now;
    bool claimed = false;
    *session_ << "SELECT pg_try_advisory_lock($1, $2)", into(claimed), bind(mailbox),
        bind(static_cast<int>(uid)), now;
    return claimed;
}

// Builds the same two keys as TryClaim. It has to be called on the Index that made the claim,
// because only the session holding an advisory lock can give it up.
void Index::Release(const std::string& source, std::int64_t uid) {
    if (!postgres_)
        return;
    int mailbox = 0;
    *session_ << "SELECT hashtext($1)", into(mailbox), bind(source), now;
    bool released = false;
    *session_ << "SELECT pg_advisory_unlock($1, $2)", into(released), bind(mailbox),
        bind(static_cast<int>(uid)), now;
}

std::vector<MachineRow> Index::Machines() {
    Statement select(*session_);
    select << std::string(kMachineSelect) + " ORDER BY c.name, m.serial";
    select.execute();
    RecordSet rows(select);
    std::vector<MachineRow> out;
    // moveFirst is false for an empty result, so the list then stays empty; the other listing
    // methods loop the same way.
    for (bool more = rows.moveFirst(); more; more = rows.moveNext())
        out.push_back(ReadMachine(rows));
    return out;
}

// The serial is unique in machines, so one row at most comes back. Machine rows are made by Record
// for accepted mails only: a serial seen just in rejected ones gives nullopt.
std::optional<MachineRow> Index::Machine(const std::string& serial) {
    Statement select(*session_);
    select << Sql(std::string(kMachineSelect) + " WHERE m.serial = ?"), bind(serial);
    select.execute();
    RecordSet rows(select);
    if (!rows.moveFirst())
        return std::nullopt;
    return ReadMachine(rows);
}

// Goes by the serial written in the transmission, not by machine_id, so duplicates and rejected
// mails are listed as well. The id settles the order of mails received in the same second or
// otherwise at equal times.
std::vector<TransmissionRecord> Index::TransmissionsOf(const std::string& serial) {
    Statement select(*session_);
    select << Sql(std::string("SELECT ") + kTransmissionColumns +
                  " FROM transmissions WHERE serial = ? ORDER BY received, id"),
        bind(serial);
    select.execute();
    RecordSet rows(select);
    std::vector<TransmissionRecord> out;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext())
        out.push_back(ReadTransmission(rows));
    return out;
}

// An unknown serial and a machine whose values never changed both give an empty list.
std::vector<InfoChangeRow> Index::InfoChangesOf(const std::string& serial) {
    Statement select(*session_);
    select << Sql("SELECT i.field AS field, i.old_value AS old_value, i.new_value AS new_value,"
                  " i.changed AS changed FROM info_changes i JOIN machines m ON m.id = i.machine_id"
                  " WHERE m.serial = ? ORDER BY i.changed, i.id"),
        bind(serial);
    select.execute();
    RecordSet rows(select);
    std::vector<InfoChangeRow> out;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext())
        out.push_back({Text(rows, "field"), Text(rows, "old_value"), Text(rows, "new_value"),
                       Number(rows, "changed")});
    return out;
}

// No placeholder is used, so the text needs no pass through Sql.
std::vector<TransmissionRecord> Index::Rejected() {
    Statement select(*session_);
    select << std::string("SELECT ") + kTransmissionColumns +
                  " FROM transmissions WHERE status = 'rejected' ORDER BY received, id";
    select.execute();
    RecordSet rows(select);
    std::vector<TransmissionRecord> out;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext())
        out.push_back(ReadTransmission(rows));
    return out;
}

// Builds a struct for every row whatever its status, so the memory needed grows with the whole
// table.
std::vector<TransmissionRecord> Index::AllTransmissions() {
    Statement select(*session_);
    select << std::string("SELECT ") + kTransmissionColumns + " FROM transmissions ORDER BY received, id";
    select.execute();
    RecordSet rows(select);
    std::vector<TransmissionRecord> out;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext())
        out.push_back(ReadTransmission(rows));
    return out;
}

// ---- a lock across processes (the watch's digest) ----

namespace {

// Waits in the constructor until the lock is free and holds it until destruction. The lock
// functions return void, so the outer SELECT 1 gives the connector an integer column to read.
class AdvisoryLock : public Index::NamedLock {
public:
    AdvisoryLock(Poco::Data::Session& session, const std::string& name) : session_(session), name_(name) {
        // Two keys: 2101 for these named locks, so that they never meet the
        // per-mail claims of ingest (hash of the mailbox, UID).
        session_ << "SELECT 1 FROM (SELECT pg_advisory_lock(2101, hashtext($1))) AS locked", bind(name_), now;
    }
    // An exception leaving a destructor would end the program, so a failed unlock is swallowed.
    ~AdvisoryLock() override {
        try {
            session_ << "SELECT 1 FROM (SELECT pg_advisory_unlock(2101, hashtext($1))) AS unlocked", bind(name_), now;
        } catch (...) {
            // The lock ends with the session in any case.
        }
    }

private:
    // Only a reference: the lock must be destroyed before the Index that owns the session.
    Poco::Data::Session& session_;
    std::string name_;
};

// The same promise for SQLite, kept by flock on a file of its own. The lock belongs to the open
// descriptor, so the system drops it when the process dies.
class FileLock : public Index::NamedLock {
public:
    explicit FileLock(const std::string& path) {
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it
        // the lock. O_NOFOLLOW refuses a symbolic link in the file's place.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd_ < 0)
            throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(errno));
        // A signal can interrupt the wait, which is no failure, so the call is repeated.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // The reason is saved before close, which may change errno. The explicit close is
                // needed because the destructor does not run when the constructor throws.
                const std::string why = std::strerror(errno);
                ::close(fd_);
                throw std::runtime_error("cannot lock " + path + ": " + why);
            }
        }
    }
    // Closing releases the lock. The file stays, so that later runs lock the same one.
    ~FileLock() override { ::close(fd_); }

private:
    int fd_ = -1;
};

} // namespace

// Waits until no one else holds the name and returns the lock; destroying it releases it. For the
// database "/data/i.db" the name "digest" gives "/data/i.db-digest.lock". Do not take a name twice
// at once: with SQLite the second call opens the file anew and waits for the first, whereas
// PostgreSQL lets the same session through.
std::unique_ptr<Index::NamedLock> Index::Lock(const std::string& name) {
    if (postgres_)
        return std::make_unique<AdvisoryLock>(*session_, name);
    return std::make_unique<FileLock>(sqlitePath_ + "-" + name + ".lock");
}
