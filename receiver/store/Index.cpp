#include "receiver/store/Index.h"
#include "receiver/mail/Hex.h"
#include "receiver/mail/Utf8.h"
#include "receiver/store/Store.h"

#include "platform/MailDate.h"

#include <Poco/Data/PostgreSQL/Connector.h>
#include <Poco/Data/PostgreSQL/SessionImpl.h>
#include <Poco/Data/DataException.h>
#include <Poco/Data/RecordSet.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Statement.h>

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <utility>
#include <stdexcept>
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
        {
            // A leaner transmission: the info block once per distinct block
            // (a machine's stays the same from mail to mail), the mailbox once
            // per mailbox, the digests as 32 bytes, and a machine's count of
            // accepted mails beside it, so that `machines` reads no
            // transmission. The sr_ functions are SQLite's own (registered by
            // Open) and PostgreSQL's below: one text of each query for both.
            "{PG}CREATE OR REPLACE FUNCTION sr_unhex(hex TEXT) RETURNS BYTEA LANGUAGE SQL IMMUTABLE STRICT"
            " PARALLEL SAFE AS 'SELECT decode(hex, ''hex'')'",
            "{PG}CREATE OR REPLACE FUNCTION sr_hex(bytes BYTEA) RETURNS TEXT LANGUAGE SQL IMMUTABLE STRICT"
            " PARALLEL SAFE AS 'SELECT encode(bytes, ''hex'')'",
            "{PG}CREATE OR REPLACE FUNCTION sr_sha256(value TEXT) RETURNS BYTEA LANGUAGE SQL IMMUTABLE STRICT"
            " PARALLEL SAFE AS 'SELECT sha256(convert_to(value, ''UTF8''))'",
            "{PG}CREATE OR REPLACE FUNCTION sr_key(value TEXT) RETURNS BIGINT LANGUAGE SQL IMMUTABLE STRICT"
            " PARALLEL SAFE AS 'SELECT (''x'' || left(encode(sha256(convert_to(value, ''UTF8'')), ''hex''), 16))"
            "::bit(64)::bigint'",
            "{PG}CREATE OR REPLACE FUNCTION sr_folder(path TEXT) RETURNS TEXT LANGUAGE SQL IMMUTABLE STRICT"
            " PARALLEL SAFE AS 'SELECT substring(path from ''^([^/]*/[^/]*)/'')'",
            "{PG}CREATE OR REPLACE FUNCTION sr_name(path TEXT) RETURNS TEXT LANGUAGE SQL IMMUTABLE STRICT"
            " PARALLEL SAFE AS 'SELECT COALESCE(substring(path from ''^[^/]*/[^/]*/(.*)$''), path)'",
            "CREATE TABLE sources (id {ID}, name TEXT NOT NULL UNIQUE)",
            "CREATE TABLE info_blocks (id {ID}, digest {BLOB} NOT NULL UNIQUE, info TEXT NOT NULL)",
            // A stored path's first two parts (the customer's and the machine's
            // folders) are the same for all of a machine's archives: once.
            "CREATE TABLE folders (id {ID}, path TEXT NOT NULL UNIQUE)",
            "INSERT INTO sources (name) SELECT source FROM transmissions GROUP BY source ORDER BY MIN(id)",
            "INSERT INTO folders (path) SELECT sr_folder(stored_path) FROM transmissions"
            " WHERE sr_folder(stored_path) IS NOT NULL GROUP BY sr_folder(stored_path) ORDER BY MIN(id)",
            "INSERT INTO info_blocks (digest, info) SELECT sr_sha256(info), info FROM transmissions"
            " GROUP BY info ORDER BY MIN(id)",
            // Eight-byte columns first: PostgreSQL pads each to its alignment.
            "CREATE TABLE transmissions_v4 (id {ID}, received BIGINT NOT NULL, recorded BIGINT NOT NULL,"
            " uidvalidity BIGINT NOT NULL, uid BIGINT NOT NULL, raw_size BIGINT NOT NULL, zip_size BIGINT NOT NULL,"
            " machine_id BIGINT REFERENCES machines(id),"
            // The first eight bytes of the Message-ID's SHA-256: the key of
            // the duplicate check by machine and Message-ID, a fraction of
            // the size of the Message-ID itself in an index.
            " message_key BIGINT NOT NULL,"
            " source_id INTEGER NOT NULL REFERENCES sources(id),"
            " info_id INTEGER NOT NULL REFERENCES info_blocks(id), folder_id INTEGER REFERENCES folders(id),"
            " entries INTEGER NOT NULL,"
            " raw_sha256 {BLOB} NOT NULL, zip_sha256 {BLOB} NOT NULL,"
            " status TEXT NOT NULL CHECK (status IN ('accepted', 'duplicate', 'rejected')),"
            // An accepted mail's serial is its machine's: kept there ('' here).
            " serial TEXT NOT NULL, mail_date TEXT NOT NULL, source_key TEXT NOT NULL, message_id TEXT NOT NULL,"
            " stored_name TEXT NOT NULL, reason TEXT NOT NULL, detail TEXT NOT NULL)",
            "INSERT INTO transmissions_v4 (id, received, recorded, uidvalidity, uid, raw_size, zip_size, machine_id,"
            " message_key, source_id, info_id, folder_id, entries, raw_sha256, zip_sha256, status, serial, mail_date,"
            " source_key, message_id, stored_name, reason, detail)"
            " SELECT t.id, t.received, t.recorded, t.uidvalidity, t.uid, t.raw_size, t.zip_size, t.machine_id,"
            " sr_key(t.message_id), s.id, b.id, f.id, t.entries, sr_unhex(t.raw_sha256), sr_unhex(t.zip_sha256),"
            " t.status, CASE WHEN t.machine_id IS NULL THEN t.serial ELSE '' END, t.mail_date, t.source_key,"
            " t.message_id, sr_name(t.stored_path), t.reason,"
            " t.detail FROM transmissions t JOIN sources s ON s.name = t.source"
            " JOIN info_blocks b ON b.digest = sr_sha256(t.info)"
            " LEFT JOIN folders f ON f.path = sr_folder(t.stored_path) ORDER BY t.id",
            "DROP TABLE transmissions",
            "ALTER TABLE transmissions_v4 RENAME TO transmissions",
            "{PG}SELECT setval(pg_get_serial_sequence('transmissions', 'id'), COALESCE(MAX(id), 0) + 1, false)"
            " FROM transmissions",
            // One index answers both questions about a raw mail (was it seen
            // here, is it accepted) and keeps it accepted at most once, also
            // against runs at once: the second part is 1 for an accepted row
            // and NULL (never equal to another) for the others.
            "CREATE UNIQUE INDEX transmissions_raw ON transmissions"
            " (raw_sha256, (CASE WHEN status = 'accepted' THEN 1 END))",
            "CREATE INDEX transmissions_machine ON transmissions (machine_id, received)",
            // No index on the arrival time of every row: a machine's mails
            // since a day come from transmissions_machine, the fleet's last
            // arrival from the machines and the few rows without one.
            // PostgreSQL's block-range index costs next to nothing (rows are
            // appended in arrival order) and spares its planner a full scan.
            "{PG}CREATE INDEX transmissions_received ON transmissions USING brin (received)",
            "CREATE INDEX transmissions_unmatched_received ON transmissions (received) WHERE machine_id IS NULL",
            "CREATE INDEX transmissions_message ON transmissions (message_key) WHERE status = 'accepted'",
            // Only accepted rows carry a machine: the few others of a serial
            // (duplicates), and the rejected, have small indexes of their own.
            "CREATE INDEX transmissions_unmatched ON transmissions (serial, received) WHERE machine_id IS NULL",
            "CREATE INDEX transmissions_rejected ON transmissions (received) WHERE status = 'rejected'",
            "ALTER TABLE machines ADD COLUMN accepted BIGINT NOT NULL DEFAULT 0",
            "UPDATE machines SET accepted = (SELECT COUNT(*) FROM transmissions t WHERE t.machine_id = machines.id)",
        },
        {
            // A Date in the client's own form is kept as its moment (seconds
            // from the arrival) and zone, mail_date then ''; NULL here: the
            // text as it came. Rows of earlier versions keep their text.
            "ALTER TABLE transmissions ADD COLUMN mail_offset INTEGER",
            "ALTER TABLE transmissions ADD COLUMN mail_zone SMALLINT",
            // A machine's last size beside its last arrival, so that the fleet's
            // list needs no look at each machine's newest transmission.
            "ALTER TABLE machines ADD COLUMN last_size BIGINT NOT NULL DEFAULT 0",
            "UPDATE machines SET last_size = COALESCE((SELECT t.zip_size FROM transmissions t"
            " WHERE t.machine_id = machines.id ORDER BY t.received DESC, t.id DESC LIMIT 1), 0)",
            // PostgreSQL keeps a B-tree entry of a 32-byte digest in about 78
            // bytes; a hash index keeps four bytes of hash per row. The
            // constraint keeps a raw mail accepted at most once, also against
            // runs at once; the few other rows have an index of their own.
            "{PG}DROP INDEX transmissions_raw",
            "{PG}ALTER TABLE transmissions ADD CONSTRAINT transmissions_accepted_once"
            " EXCLUDE USING hash (raw_sha256 WITH =) WHERE (status = 'accepted')",
            "{PG}CREATE INDEX transmissions_raw ON transmissions USING hash (raw_sha256) WHERE status <> 'accepted'",
            // A machine's rows by machine alone: PostgreSQL then keeps each
            // machine's row numbers as one list (9 instead of 45 bytes a row).
            // Its newest arrival and size are on its row; the fleet's mails
            // since a day come through the block-range index on the time.
            "{PG}DROP INDEX transmissions_machine",
            "{PG}CREATE INDEX transmissions_machine ON transmissions (machine_id)",
        },
        {
            // The watch's default period and grace: kept here, so that every
            // command that judges machines (silent, watch, serve) judges
            // them alike.
            "CREATE TABLE watch_defaults (name TEXT PRIMARY KEY, seconds BIGINT NOT NULL)",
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
        std::string why = message ? message : "cannot be read";
        PQfreemem(message);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        throw std::runtime_error("the database URL " + why);
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val)
            continue;
        std::string value;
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

void RegisterConnectors() {
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Data::SQLite::Connector::registerConnector();
        Poco::Data::PostgreSQL::Connector::registerConnector();
    });
}

TransmissionRecord ReadTransmission(RecordSet& rows) {
    TransmissionRecord r;
    r.Received = ColumnNumber(rows, "received");
    r.MailDate = rows["mail_offset"].isEmpty()
                     ? ColumnText(rows, "mail_date")
                     : platform::MailDateText(r.Received + ColumnNumber(rows, "mail_offset"),
                                              static_cast<int>(ColumnNumber(rows, "mail_zone")));
    r.Source = ColumnText(rows, "source");
    r.SourceKey = ColumnText(rows, "source_key");
    r.UidValidity = ColumnNumber(rows, "uidvalidity");
    r.Uid = ColumnNumber(rows, "uid");
    r.MessageId = ColumnText(rows, "message_id");
    r.RawSha256 = ColumnText(rows, "raw_sha256");
    r.ZipSha256 = ColumnText(rows, "zip_sha256");
    r.RawSize = ColumnNumber(rows, "raw_size");
    r.ZipSize = ColumnNumber(rows, "zip_size");
    r.Entries = ColumnNumber(rows, "entries");
    r.Serial = ColumnText(rows, "serial");
    r.InfoJson = ColumnText(rows, "info");
    r.StoredPath = Index::StoredPath(ColumnText(rows, "folder"), ColumnText(rows, "stored_name"), r.Received, r.Serial,
                                     r.RawSha256);
    r.Status = ColumnText(rows, "status");
    r.Reason = ColumnText(rows, "reason");
    r.Detail = ColumnText(rows, "detail");
    return r;
}

std::vector<TransmissionRecord> ReadTransmissions(Statement& select) {
    select.execute();
    RecordSet rows(select);
    std::vector<TransmissionRecord> out;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext())
        out.push_back(ReadTransmission(rows));
    return out;
}

// A transmission as the callers know it: its mailbox and info block by
// name and text, its digests in hex.
const std::string kTransmissionSelect =
    "SELECT t.received AS received, t.mail_date AS mail_date, t.mail_offset AS mail_offset,"
    " t.mail_zone AS mail_zone, s.name AS source, t.source_key AS source_key,"
    " t.uidvalidity AS uidvalidity, t.uid AS uid, t.message_id AS message_id,"
    " sr_hex(t.raw_sha256) AS raw_sha256, sr_hex(t.zip_sha256) AS zip_sha256, t.raw_size AS raw_size,"
    " t.zip_size AS zip_size, t.entries AS entries, " + std::string(Index::kSerial) + " AS serial, b.info AS info,"
    " f.path AS folder, t.stored_name AS stored_name, t.status AS status, t.reason AS reason,"
    " t.detail AS detail FROM transmissions t JOIN sources s ON s.id = t.source_id"
    " JOIN info_blocks b ON b.id = t.info_id" + std::string(Index::kStoredPathJoin) + Index::kSerialJoin;

// A machine's last arrival (last_seen: the newest accepted mail's, see
// Record) and count of accepted mails are kept on its row, so the fleet's
// list reads no transmission.
const char* kMachineSelect =
    "SELECT m.serial AS serial, c.name AS customer, l.name AS line, m.ctp_type AS ctp_type,"
    " m.client_version AS client_version, m.first_seen AS first_seen, m.last_seen AS last_received,"
    " m.accepted AS transmissions"
    " FROM machines m JOIN customers c ON c.id = m.customer_id JOIN lines l ON l.id = m.line_id";

// ---- the sr_ functions of SQLite (PostgreSQL's are made by the migrations) ----

std::string Sha256Of(const void* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// sr_unhex(TEXT): the bytes, or NULL for text that is not hex.
void SqliteUnhex(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL)
        return sqlite3_result_null(context);
    const auto* text = sqlite3_value_text(values[0]);
    const int size = sqlite3_value_bytes(values[0]);
    if (size % 2 != 0)
        return sqlite3_result_null(context);
    std::string bytes(static_cast<std::size_t>(size / 2), '\0');
    for (int i = 0; i < size; i += 2) {
        const int high = HexDigitValue(text[i]), low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return sqlite3_result_null(context);
        bytes[static_cast<std::size_t>(i / 2)] = static_cast<char>(high * 16 + low);
    }
    sqlite3_result_blob(context, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// A stored path kept as its folder (its first two parts; none for a path
// of fewer parts) and the rest; folder + "/" + rest is the path again.
std::pair<std::string, std::string> SplitStoredPath(const std::string& path) {
    const std::size_t first = path.find('/');
    const std::size_t second = first == std::string::npos ? first : path.find('/', first + 1);
    if (second == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, second), path.substr(second + 1)};
}

// sr_folder(TEXT), sr_name(TEXT): the two halves, the folder NULL if none.
void SqliteFolder(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL)
        return sqlite3_result_null(context);
    const std::string path(reinterpret_cast<const char*>(sqlite3_value_text(values[0])),
                           static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    const std::string folder = SplitStoredPath(path).first;
    if (folder.empty())
        return sqlite3_result_null(context);
    sqlite3_result_text(context, folder.data(), static_cast<int>(folder.size()), SQLITE_TRANSIENT);
}

void SqliteName(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL)
        return sqlite3_result_null(context);
    const std::string path(reinterpret_cast<const char*>(sqlite3_value_text(values[0])),
                           static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    const std::string name = SplitStoredPath(path).second;
    sqlite3_result_text(context, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
}

// sr_hex(BLOB): lower-case hex.
void SqliteHex(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL)
        return sqlite3_result_null(context);
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(values[0]));
    const int size = sqlite3_value_bytes(values[0]);
    const std::string text = HexOf(bytes, static_cast<std::size_t>(size));
    sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// sr_sha256(TEXT): the 32 bytes of the text's SHA-256.
void SqliteSha256(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL)
        return sqlite3_result_null(context);
    const auto* text = sqlite3_value_text(values[0]);
    const std::string digest = Sha256Of(text, static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    sqlite3_result_blob(context, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
}

// sr_key(TEXT): the first eight bytes of the SHA-256, big-endian, as a
// signed 64-bit number (PostgreSQL's ::bit(64)::bigint reads them so).
void SqliteKey(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL)
        return sqlite3_result_null(context);
    const auto* text = sqlite3_value_text(values[0]);
    const std::string digest = Sha256Of(text, static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i)
        key = key << 8 | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(key));
}

void RegisterSqliteFunctions(Poco::Data::Session& session) {
    sqlite3* db = Poco::Data::SQLite::Utility::dbHandle(session);
    const struct {
        const char* Name;
        void (*Function)(sqlite3_context*, int, sqlite3_value**);
    } kFunctions[] = {{"sr_unhex", SqliteUnhex}, {"sr_hex", SqliteHex}, {"sr_sha256", SqliteSha256},
                      {"sr_key", SqliteKey}, {"sr_folder", SqliteFolder}, {"sr_name", SqliteName}};
    for (const auto& f : kFunctions)
        if (sqlite3_create_function_v2(db, f.Name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, f.Function,
                                       nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("cannot register the SQLite function ") + f.Name + ": " +
                                     sqlite3_errmsg(db));
}

// Digests come and go as lower-case hex; stored, they are their bytes.
void RequireHexDigest(const std::string& text, const char* what) {
    bool hex = text.size() % 2 == 0;
    for (unsigned char c : text)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex)
        throw std::invalid_argument(std::string("the ") + what + " is not a hex digest: " + text.substr(0, 80));
}

MachineRow ReadMachine(RecordSet& rows) {
    MachineRow m;
    m.Serial = ColumnText(rows, "serial");
    m.Customer = ColumnText(rows, "customer");
    m.Line = ColumnText(rows, "line");
    m.CtpType = ColumnText(rows, "ctp_type");
    m.ClientVersion = ColumnText(rows, "client_version");
    m.FirstSeen = ColumnNumber(rows, "first_seen");
    m.LastReceived = ColumnNumber(rows, "last_received");
    m.Transmissions = ColumnNumber(rows, "transmissions");
    return m;
}

} // namespace

namespace {

// A database error in words: libpq's and SQLite's own text without Poco's
// prefixes, on one line.
std::string Reason(const Poco::Exception& e) {
    std::string text = e.message().empty() ? e.displayText() : e.message();
    for (const char* prefix : {"[PostgreSQL]: ", "PostgreSQL: ", "postgresql stmt execute failed: ",
                               "Connection attempt failed: ", "Connection Error: "})
        for (std::size_t at; (at = text.find(prefix)) != std::string::npos;)
            text.erase(at, std::strlen(prefix));
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += out.back() == ':' || out.back() == ';' ? " " : "; ";
        } else {
            out += c;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ';'))
        out.pop_back();
    return out.empty() ? std::string(e.name()) : out;
}

// The database as a message names it, never with a password: "the
// PostgreSQL database status on db.example.com".
std::string DatabaseName(const std::string& url) {
    PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
    std::string database, host;
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (o->val && std::strcmp(o->keyword, "dbname") == 0)
            database = o->val;
        else if (o->val && std::strcmp(o->keyword, "host") == 0)
            host = o->val;
    }
    PQconninfoFree(options);
    return "the PostgreSQL database " + (database.empty() ? std::string("(the user's)") : database) + " on " +
           (host.empty() ? std::string("the local socket") : host);
}

PGconn* Connection(Poco::Data::Session& session) {
    auto* impl = dynamic_cast<Poco::Data::PostgreSQL::SessionImpl*>(session.impl());
    return impl ? static_cast<PGconn*>(impl->handle()) : nullptr;
}

// SQLite's shared-memory and log files beside the index: a run must write
// them, whatever it does. One left by another user (root's run by hand) or
// made read-only stops every run; the message names it and what to do.
std::string SqliteSideFileProblem(const std::string& path) {
    for (const char* suffix : {"-shm", "-wal"}) {
        const std::string file = path + suffix;
        if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0)
            return "the index's file " + file + " cannot be written by this user (" + std::strerror(errno) +
                   "); it is left from a run as another user or was made read-only: give it to the user"
                   " statusReceiver runs as (or remove it while no statusReceiver runs)";
    }
    return "";
}

} // namespace

std::unique_ptr<Index> Index::Open(const std::string& url, int upToVersion) {
    RegisterConnectors();
    std::unique_ptr<Poco::Data::Session> session;
    const bool postgres = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    const std::string path = postgres ? "" : url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
    std::string connection;
    const std::string name = postgres ? DatabaseName(url) : "the index " + path;
    try {
        if (postgres) {
            connection = KeyValueConnection(url);
            // A host that does not answer must not hold a run for ever.
            if (connection.find("connect_timeout=") == std::string::npos)
                connection += " connect_timeout='10'";
            session = std::make_unique<Poco::Data::Session>("PostgreSQL", connection);
            *session << "SET client_min_messages = warning", now;
        } else {
            // Poco tries an open that fails again and again for a minute;
            // a folder that is not there will not appear meanwhile.
            const std::string folder = std::filesystem::path(path).parent_path().string();
            if (!folder.empty() && !std::filesystem::is_directory(folder))
                throw IndexUnavailable("cannot open " + name + ": the folder " + folder + " does not exist");
            session = std::make_unique<Poco::Data::Session>("SQLite", path, 5);
            // Several readers beside one writer; a writer waits for another.
            *session << "PRAGMA journal_mode=WAL", now;
            *session << "PRAGMA busy_timeout=30000", now;
            *session << "PRAGMA foreign_keys=ON", now;
            RegisterSqliteFunctions(*session);
        }
        std::unique_ptr<Index> index(new Index(std::move(session), postgres));
        index->sqlitePath_ = path;
        index->connection_ = connection;
        index->name_ = name;
        index->Migrate(upToVersion);
        return index;
    } catch (const Poco::Exception& e) {
        const std::string side = postgres ? "" : SqliteSideFileProblem(path);
        throw IndexUnavailable(!side.empty() ? side : "cannot open " + name + ": " + Reason(e));
    }
}

bool Index::Connected() {
    PGconn* connection = Connection(*session_);
    if (!connection || PQstatus(connection) != CONNECTION_OK)
        return false;
    // libpq notices a server that went away only when it next reads from
    // it: a statement that failed leaves the status as it was.
    const PGTransactionStatusType transaction = PQtransactionStatus(connection);
    if (transaction != PQTRANS_IDLE)
        return transaction != PQTRANS_UNKNOWN;
    PGresult* result = PQexec(connection, "SELECT 1");
    const bool answered = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    return answered;
}

// Poco ends a PostgreSQL connection only while libpq calls it good: one the
// server dropped would stay allocated for the rest of the process. Such a
// connection is finished here once nothing of Poco's refers to it any more
// (its references down to those of one lone session).
void Index::EndSession(std::unique_ptr<Poco::Data::Session> successor) {
    PGconn* dropped = nullptr;
    {
        Poco::Data::Session old = *session_;
        if (successor)
            *session_ = *successor;
        else
            session_.reset();
        PGconn* connection = postgres_ ? Connection(old) : nullptr;
        if (connection && PQstatus(connection) != CONNECTION_OK && old.impl()->referenceCount() == loneReferences_)
            dropped = connection;
    }
    if (dropped)
        PQfinish(dropped);
}

Index::~Index() {
    if (session_)
        EndSession(nullptr);
}

void Index::Reconnect(const std::string& why) {
    const std::string lost = "the connection to " + name_ + " was lost (" + why + ")";
    if (advisoryLocks_ > 0) {
        // The lock went with the connection: what it guarded is not safe to go on with.
        lost_ = lost + "; a lock of this run went with it, so the run stops";
        throw IndexUnavailable(lost_);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReconnectSeconds);
    std::string last;
    for (;;) {
        try {
            Poco::Data::Session fresh("PostgreSQL", connection_);
            fresh << "SET client_min_messages = warning", now;
            loneReferences_ = fresh.impl()->referenceCount();
            EndSession(std::make_unique<Poco::Data::Session>(fresh));
            // The claims of this run's mails ended with the old connection.
            for (const auto& [source, uid] : claims_)
                if (!TryClaimOnce(source, uid))
                    throw IndexUnavailable("another run took mail " + std::to_string(uid) + " of " + source +
                                           " while the connection to " + name_ + " was lost");
            return;
        } catch (const Poco::Exception& e) {
            last = Reason(e);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    lost_ = lost + " and could not be made again within " + std::to_string(kReconnectSeconds) + " s: " + last;
    throw IndexUnavailable(lost_);
}

namespace {

// A database's refusal as Poco reports it, with a what() that says it in
// words (Poco's is the class's name only: "PostgreSQL"). Still a
// DataException: a caller tells a refusal from other failures by that.
class IndexRefusal : public Poco::Data::DataException {
public:
    explicit IndexRefusal(const std::string& text) : DataException(text), text_(text) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

} // namespace

void Index::Reconnecting(const std::function<void()>& operation) {
    if (!lost_.empty())
        throw IndexUnavailable(lost_);
    std::string why;
    try {
        operation();
        return;
    } catch (const Poco::Exception& e) {
        if (!postgres_ || Connected()) {
            if (!dynamic_cast<const Poco::Data::DataException*>(&e))
                throw;
            throw IndexRefusal(name_ + " refused the change: " + Reason(e));
        }
        why = Reason(e);
    }
    Reconnect(why);
    try {
        operation();
    } catch (const Poco::Exception& e) {
        if (Connected())
            throw;
        lost_ = "the connection to " + name_ + " was lost twice in a row (" + Reason(e) + ")";
        throw IndexUnavailable(lost_);
    }
}

std::string Index::Handled(const std::string& source, const std::string& sourceKey, const std::string& rawSha256) {
    std::string status;
    Reconnecting([&] { status = HandledOnce(source, sourceKey, rawSha256); });
    return status;
}

std::int64_t Index::AcceptedTwin(const std::string& rawSha256, const std::string& serial,
                                 const std::string& messageId) {
    std::int64_t id = 0;
    Reconnecting([&] { id = AcceptedTwinOnce(rawSha256, serial, messageId); });
    return id;
}

std::int64_t Index::Record(const TransmissionRecord& record, const InfoBlockValues* info,
                           const std::function<void()>& beforeCommit) {
    // One transaction: a connection lost before its commit took nothing
    // with it. (Lost during the commit itself, the mail may be recorded
    // already: recorded again, an accepted mail becomes its own duplicate,
    // as the index accepts a raw mail once.)
    std::int64_t id = 0;
    Reconnecting([&] { id = RecordOnce(record, info, beforeCommit); });
    return id;
}

bool Index::TryClaim(const std::string& source, std::int64_t uid) {
    bool claimed = false;
    Reconnecting([&] { claimed = TryClaimOnce(source, uid); });
    if (claimed && postgres_)
        claims_.emplace_back(source, uid);
    return claimed;
}

Index::Index(std::unique_ptr<Poco::Data::Session> session, bool postgres)
    : session_(std::move(session)), postgres_(postgres), loneReferences_(session_->impl()->referenceCount()) {}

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

void Index::Migrate(int upToVersion) {
    Poco::Data::Session& s = *session_;
    const std::string id = postgres_ ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    const std::string blob = postgres_ ? "BYTEA" : "BLOB";
    const std::size_t last = upToVersion > 0 ? std::min(static_cast<std::size_t>(upToVersion), Migrations().size())
                                             : Migrations().size();
    // Runs that open an index at once take turns. SQLite: the write lock
    // before anything is read (waiting as long as busy_timeout), since a
    // transaction that has read cannot take it once another run has written
    // since ("database is locked" at once, no wait).
    if (postgres_)
        s.begin();
    else
        s << "BEGIN IMMEDIATE", now;
    try {
        if (postgres_)
            s << "SELECT pg_advisory_xact_lock(2100)", now;
        s << "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied BIGINT NOT NULL)",
            now;
        int version = SchemaVersion();
        for (std::size_t i = static_cast<std::size_t>(version); i < last; ++i) {
            for (std::string statement : Migrations()[i]) {
                // "{PG}" and "{SQLITE}" mark a statement of one dialect only.
                const bool pgOnly = statement.rfind("{PG}", 0) == 0;
                const bool sqliteOnly = statement.rfind("{SQLITE}", 0) == 0;
                if ((pgOnly && !postgres_) || (sqliteOnly && postgres_))
                    continue;
                if (pgOnly || sqliteOnly)
                    statement.erase(0, statement.find('}') + 1);
                for (std::size_t at; (at = statement.find("{ID}")) != std::string::npos;)
                    statement.replace(at, 4, id);
                for (std::size_t at; (at = statement.find("{BLOB}")) != std::string::npos;)
                    statement.replace(at, 6, blob);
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

int Index::SchemaVersion() {
    int version = 0;
    *session_ << "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", into(version), now;
    return version;
}

std::string Index::HandledOnce(const std::string& givenSource, const std::string& givenSourceKey,
                               const std::string& rawSha256) {
    RequireHexDigest(rawSha256, "raw mail's SHA-256");
    const std::string source = VisibleUtf8(givenSource), sourceKey = VisibleUtf8(givenSourceKey);
    // In two halves, accepted and not, each answered by an index of its own.
    std::vector<std::string> statuses;
    const std::string half = "SELECT t.id, t.status FROM transmissions t JOIN sources s ON s.id = t.source_id"
                             " WHERE t.raw_sha256 = sr_unhex(?) AND s.name = ? AND t.source_key = ? AND t.status ";
    *session_ << Sql("SELECT status FROM (" + half + "= 'accepted' UNION ALL " + half +
                     "<> 'accepted') AS seen ORDER BY id LIMIT 1"),
        into(statuses), bind(rawSha256), bind(source), bind(sourceKey), bind(rawSha256), bind(source),
        bind(sourceKey), now;
    return statuses.empty() ? std::string() : statuses.front();
}

std::int64_t Index::AcceptedTwinOnce(const std::string& rawSha256, const std::string& givenSerial,
                                     const std::string& givenMessageId) {
    RequireHexDigest(rawSha256, "raw mail's SHA-256");
    // As Record keeps them.
    const std::string serial = VisibleUtf8(givenSerial), messageId = VisibleUtf8(givenMessageId);
    // Two questions, each answered by an index of its own (a statement
    // fills its own vector: Poco empties it first).
    std::vector<Poco::Int64> ids, byMessage;
    *session_ << Sql("SELECT id FROM transmissions WHERE raw_sha256 = sr_unhex(?) AND status = 'accepted'"),
        into(ids), bind(rawSha256), now;
    if (!messageId.empty())
        *session_ << Sql("SELECT id FROM transmissions WHERE message_key = sr_key(?) AND status = 'accepted'"
                         " AND machine_id = (SELECT id FROM machines WHERE serial = ?) AND message_id = ?"),
            into(byMessage), bind(messageId), bind(serial), bind(messageId), now;
    ids.insert(ids.end(), byMessage.begin(), byMessage.end());
    return ids.empty() ? 0 : *std::min_element(ids.begin(), ids.end());
}

std::string ColumnText(RecordSet& rows, const std::string& column) {
    const Poco::Dynamic::Var& value = rows[column];
    return value.isEmpty() ? std::string() : value.convert<std::string>();
}

std::int64_t ColumnNumber(RecordSet& rows, const std::string& column) {
    const Poco::Dynamic::Var& value = rows[column];
    return value.isEmpty() ? 0 : value.convert<Poco::Int64>();
}

std::string Index::StoredPath(const std::string& folder, const std::string& rest, std::int64_t received,
                              const std::string& serial, const std::string& rawSha256Hex) {
    if (folder.empty())
        return rest;
    return folder + "/" + (rest.empty() ? ArchiveName(serial, received, rawSha256Hex) + ".zip" : rest);
}

std::int64_t Index::IdOf(const std::string& table, const std::string& whereColumn,
                         const std::string& value) {
    std::vector<Poco::Int64> ids;
    *session_ << Sql("SELECT id FROM " + table + " WHERE " + whereColumn + " = ?"), into(ids),
        bind(value), now;
    return ids.empty() ? 0 : ids.front();
}

std::int64_t Index::RecordOnce(const TransmissionRecord& record, const InfoBlockValues* givenInfo,
                               const std::function<void()>& beforeCommit) {
    // Text from a mail is kept as VisibleUtf8 makes it: PostgreSQL takes
    // nothing else, and both databases then hold and answer the same.
    TransmissionRecord r = record;
    for (std::string* text : {&r.MailDate, &r.Source, &r.SourceKey, &r.MessageId, &r.Serial, &r.InfoJson,
                              &r.StoredPath, &r.Status, &r.Reason, &r.Detail})
        *text = VisibleUtf8(*text);
    std::optional<InfoBlockValues> visibleInfo;
    if (givenInfo) {
        visibleInfo = *givenInfo;
        for (std::string& value : visibleInfo->Values)
            value = VisibleUtf8(value);
    }
    const InfoBlockValues* info = visibleInfo ? &*visibleInfo : nullptr;
    RequireHexDigest(r.RawSha256, "raw mail's SHA-256");
    RequireHexDigest(r.ZipSha256, "archive's SHA-256");
    Poco::Data::Session& s = *session_;
    s.begin();
    try {
        Poco::Int64 machineId = 0;
        const bool accepted = r.Status == "accepted" && info != nullptr;
        if (accepted) {
            const InfoBlockValues& v = *info;
            s << Sql("INSERT INTO customers (name) VALUES (?) ON CONFLICT DO NOTHING"),
                bind(v[InfoKey::Customer]), now;
            const Poco::Int64 customerId = IdOf("customers", "name", v[InfoKey::Customer]);
            s << Sql("INSERT INTO lines (customer_id, name) VALUES (?, ?) ON CONFLICT DO NOTHING"),
                bind(customerId), bind(v[InfoKey::LineName]), now;
            std::vector<Poco::Int64> lineIds;
            s << Sql("SELECT id FROM lines WHERE customer_id = ? AND name = ?"), into(lineIds),
                bind(customerId), bind(v[InfoKey::LineName]), now;
            const Poco::Int64 lineId = lineIds.at(0);

            Statement select(s);
            select << Sql("SELECT m.id AS id, m.disk_serial AS disk_serial, m.teamviewer_id AS teamviewer_id,"
                          " m.last_seen AS last_seen, c.name AS customer FROM machines m"
                          " JOIN customers c ON c.id = m.customer_id WHERE m.serial = ?"),
                bind(r.Serial);
            select.execute();
            RecordSet rows(select);
            if (rows.rowCount() == 0) {
                s << Sql("INSERT INTO machines (serial, customer_id, line_id, ctp_type, client_version,"
                         " disk_serial, teamviewer_id, first_seen, last_seen, last_size, accepted)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)"),
                    bind(r.Serial), bind(customerId), bind(lineId), bind(v[InfoKey::CtpType]),
                    bind(v[InfoKey::ClientVersion]), bind(v[InfoKey::DiskSerial]),
                    bind(v[InfoKey::TeamviewerId]), bind(static_cast<Poco::Int64>(r.Received)),
                    bind(static_cast<Poco::Int64>(r.Received)), bind(static_cast<Poco::Int64>(r.ZipSize)), now;
                machineId = IdOf("machines", "serial", r.Serial);
            } else {
                rows.moveFirst();
                machineId = ColumnNumber(rows, "id");
                const std::string oldDisk = ColumnText(rows, "disk_serial");
                const std::string oldRemote = ColumnText(rows, "teamviewer_id");
                const std::string oldCustomer = ColumnText(rows, "customer");
                const std::int64_t lastSeen = ColumnNumber(rows, "last_seen");
                // Only a newer mail describes the machine as it is now; an
                // older one arriving late (back-fill) changes nothing.
                if (r.Received >= lastSeen) {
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
                    // A serial that turns up under another customer moves the
                    // machine there: told like a new PC, never silently.
                    change("customer", oldCustomer, v[InfoKey::Customer]);
                    s << Sql("UPDATE machines SET customer_id = ?, line_id = ?, ctp_type = ?, client_version = ?,"
                             " disk_serial = ?, teamviewer_id = ?, last_seen = ?, last_size = ?,"
                             " accepted = accepted + 1 WHERE id = ?"),
                        bind(customerId), bind(lineId), bind(v[InfoKey::CtpType]),
                        bind(v[InfoKey::ClientVersion]), bind(v[InfoKey::DiskSerial]),
                        bind(v[InfoKey::TeamviewerId]), bind(static_cast<Poco::Int64>(r.Received)),
                        bind(static_cast<Poco::Int64>(r.ZipSize)), bind(machineId), now;
                } else {
                    s << Sql("UPDATE machines SET first_seen = CASE WHEN first_seen > ? THEN ? ELSE first_seen END,"
                             " accepted = accepted + 1 WHERE id = ?"),
                        bind(static_cast<Poco::Int64>(r.Received)), bind(static_cast<Poco::Int64>(r.Received)),
                        bind(machineId), now;
                }
            }
        }
        // The mailbox and the info block: each stored once, shared by id.
        s << Sql("INSERT INTO sources (name) VALUES (?) ON CONFLICT DO NOTHING"), bind(r.Source), now;
        const Poco::Int64 sourceId = IdOf("sources", "name", r.Source);
        s << Sql("INSERT INTO info_blocks (digest, info) VALUES (sr_sha256(?), ?) ON CONFLICT DO NOTHING"),
            bind(r.InfoJson), bind(r.InfoJson), now;
        std::vector<Poco::Int64> infoIds;
        s << Sql("SELECT id FROM info_blocks WHERE digest = sr_sha256(?)"), into(infoIds), bind(r.InfoJson), now;
        const Poco::Int64 infoId = infoIds.at(0);
        auto [folder, storedName] = SplitStoredPath(r.StoredPath);
        // The usual name of an accepted archive is told by the row itself.
        if (accepted && !folder.empty() && storedName == ArchiveName(r.Serial, r.Received, r.RawSha256) + ".zip")
            storedName.clear();
        // So is a Date in the client's own form, as a moment near the arrival.
        std::int64_t dateTime = 0;
        int dateZone = 0;
        const bool packedDate = platform::ReadMailDate(r.MailDate, dateTime, dateZone) &&
                                dateTime - r.Received >= std::numeric_limits<std::int32_t>::min() &&
                                dateTime - r.Received <= std::numeric_limits<std::int32_t>::max();
        const std::string rowSerial = accepted ? std::string() : r.Serial;
        Poco::Int64 folderId = 0;
        if (!folder.empty()) {
            s << Sql("INSERT INTO folders (path) VALUES (?) ON CONFLICT DO NOTHING"), bind(folder), now;
            folderId = IdOf("folders", "path", folder);
        }
        // machine_id is set for accepted transmissions only: the questions
        // about machines count and date them by it alone.
        std::vector<Poco::Int64> ids;
        Statement insert(s);
        insert << Sql(std::string("INSERT INTO transmissions (received, recorded, uidvalidity, uid, raw_size,"
                                  " zip_size, machine_id, message_key, source_id, info_id, folder_id, entries,"
                                  " raw_sha256, zip_sha256, status, serial, mail_date, mail_offset, mail_zone,"
                                  " source_key, message_id, stored_name, reason, detail) VALUES (?, ?, ?, ?, ?, ?, ") +
                      (accepted ? "?" : "NULL") + ", sr_key(?), ?, ?, " + (folderId ? "?" : "NULL") +
                      ", ?, sr_unhex(?), sr_unhex(?), ?, ?, ?, " + (packedDate ? "?, ?" : "NULL, NULL") +
                      ", ?, ?, ?, ?, ?) RETURNING id"),
            into(ids), bind(static_cast<Poco::Int64>(r.Received)),
            bind(static_cast<Poco::Int64>(std::time(nullptr))), bind(static_cast<Poco::Int64>(r.UidValidity)),
            bind(static_cast<Poco::Int64>(r.Uid)), bind(static_cast<Poco::Int64>(r.RawSize)),
            bind(static_cast<Poco::Int64>(r.ZipSize));
        if (accepted)
            insert, bind(machineId);
        insert, bind(r.MessageId), bind(sourceId), bind(infoId);
        if (folderId)
            insert, bind(folderId);
        const std::string mailDate = packedDate ? std::string() : r.MailDate;
        const int dateOffset = static_cast<int>(dateTime - r.Received);
        const Poco::Int16 zone = static_cast<Poco::Int16>(dateZone);
        insert, bind(static_cast<Poco::Int64>(r.Entries)), bind(r.RawSha256), bind(r.ZipSha256), bind(r.Status),
            bind(rowSerial), bind(mailDate);
        if (packedDate)
            insert, bind(dateOffset), bind(zone);
        insert, bind(r.SourceKey), bind(r.MessageId), bind(storedName), bind(r.Reason), bind(r.Detail);
        insert.execute();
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
        if (beforeCommit)
            beforeCommit();
        s.commit();
        return ids.empty() ? 0 : ids.front();
    } catch (...) {
        s.rollback();
        throw;
    }
}

bool Index::TryClaimOnce(const std::string& source, std::int64_t uid) {
    if (!postgres_)
        return true;
    // Two 32-bit keys: the mailbox's hash and the UID. A session lock: it
    // ends with the connection, also when the process dies.
    int mailbox = 0;
    *session_ << "SELECT hashtext($1)", into(mailbox), bind(VisibleUtf8(source)), now;
    bool claimed = false;
    *session_ << "SELECT pg_try_advisory_lock($1, $2)", into(claimed), bind(mailbox),
        bind(static_cast<int>(uid)), now;
    return claimed;
}

void Index::Release(const std::string& source, std::int64_t uid) {
    if (!postgres_)
        return;
    claims_.erase(std::remove(claims_.begin(), claims_.end(), std::make_pair(source, uid)), claims_.end());
    if (!lost_.empty())
        return; // the lock ended with the connection
    int mailbox = 0;
    *session_ << "SELECT hashtext($1)", into(mailbox), bind(VisibleUtf8(source)), now;
    bool released = false;
    *session_ << "SELECT pg_advisory_unlock($1, $2)", into(released), bind(mailbox),
        bind(static_cast<int>(uid)), now;
}

std::vector<MachineRow> Index::Machines() {
    // Column by column: a fleet of 10,000 through RecordSet's variants took
    // more time than the query.
    std::vector<std::string> serials, customers, lines, types, versions;
    std::vector<Poco::Int64> first, last, counts;
    *session_ << std::string(kMachineSelect) + " ORDER BY c.name, m.serial", into(serials), into(customers),
        into(lines), into(types), into(versions), into(first), into(last), into(counts), now;
    std::vector<MachineRow> out(serials.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = {std::move(serials[i]), std::move(customers[i]), std::move(lines[i]), std::move(types[i]),
                  std::move(versions[i]), first[i], last[i], counts[i]};
    return out;
}

std::optional<MachineRow> Index::Machine(const std::string& serial) {
    // No serial kept holds NUL or bytes that are not UTF-8; PostgreSQL would
    // read such a value only up to its NUL ("S2\0x" as "S2").
    if (NeedsVisibleUtf8(serial))
        return std::nullopt;
    Statement select(*session_);
    select << Sql(std::string(kMachineSelect) + " WHERE m.serial = ?"), bind(serial);
    select.execute();
    RecordSet rows(select);
    if (!rows.moveFirst())
        return std::nullopt;
    return ReadMachine(rows);
}

std::vector<TransmissionRecord> Index::TransmissionsOf(const std::string& serial) {
    if (NeedsVisibleUtf8(serial))
        return {};
    // Its accepted mails by its machine, the others (duplicates) by serial.
    Statement select(*session_);
    select << Sql(kTransmissionSelect +
                  " WHERE t.machine_id = (SELECT id FROM machines WHERE serial = ?)"
                  " OR (t.machine_id IS NULL AND t.serial = ?) ORDER BY t.received, t.id"),
        bind(serial), bind(serial);
    return ReadTransmissions(select);
}

std::vector<InfoChangeRow> Index::InfoChangesOf(const std::string& serial) {
    if (NeedsVisibleUtf8(serial))
        return {};
    Statement select(*session_);
    select << Sql("SELECT i.field AS field, i.old_value AS old_value, i.new_value AS new_value,"
                  " i.changed AS changed FROM info_changes i JOIN machines m ON m.id = i.machine_id"
                  " WHERE m.serial = ? ORDER BY i.changed, i.id"),
        bind(serial);
    select.execute();
    RecordSet rows(select);
    std::vector<InfoChangeRow> out;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext())
        out.push_back({ColumnText(rows, "field"), ColumnText(rows, "old_value"), ColumnText(rows, "new_value"),
                       ColumnNumber(rows, "changed")});
    return out;
}

std::vector<TransmissionRecord> Index::Rejected() {
    Statement select(*session_);
    select << kTransmissionSelect + " WHERE t.status = 'rejected' ORDER BY t.received, t.id";
    return ReadTransmissions(select);
}

std::vector<TransmissionRecord> Index::AllTransmissions() {
    Statement select(*session_);
    select << kTransmissionSelect + " ORDER BY t.received, t.id";
    return ReadTransmissions(select);
}

// ---- a lock across processes (the watch's digest) ----

namespace {

class AdvisoryLock : public Index::NamedLock {
public:
    AdvisoryLock(Poco::Data::Session& session, const std::string& name, int& held)
        : session_(session), name_(name), held_(held) {
        // Two keys: 2101 for these named locks, so that they never meet the
        // per-mail claims of ingest (hash of the mailbox, UID).
        session_ << "SELECT 1 FROM (SELECT pg_advisory_lock(2101, hashtext($1))) AS locked", bind(name_), now;
        ++held_;
    }
    ~AdvisoryLock() override {
        --held_;
        try {
            session_ << "SELECT 1 FROM (SELECT pg_advisory_unlock(2101, hashtext($1))) AS unlocked", bind(name_), now;
        } catch (...) {
            // The lock ends with the session in any case.
        }
    }

private:
    Poco::Data::Session& session_;
    std::string name_;
    int& held_;
};

class FileLock : public Index::NamedLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd_ < 0)
            throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(errno));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const std::string why = std::strerror(errno);
                ::close(fd_);
                throw std::runtime_error("cannot lock " + path + ": " + why);
            }
        }
    }
    ~FileLock() override { ::close(fd_); }

private:
    int fd_ = -1;
};

} // namespace

std::unique_ptr<Index::NamedLock> Index::Lock(const std::string& name) {
    if (postgres_)
        return std::make_unique<AdvisoryLock>(*session_, name, advisoryLocks_);
    return std::make_unique<FileLock>(sqlitePath_ + "-" + name + ".lock");
}
