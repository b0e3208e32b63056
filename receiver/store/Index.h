#pragma once

#include "transmission/InfoBlock.h"

#include <Poco/Data/Session.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The index: customers, lines, machines, every transmission with its outcome,
// mailbox checkpoints and the changes of a machine's PC. One schema for
// SQLite and PostgreSQL, brought up to date by numbered migrations when it is
// opened. One Index object per thread.

struct TransmissionRecord {
    std::int64_t Received = 0; // the server's arrival time, Unix seconds
    std::string MailDate;      // the mail's Date header as written
    std::string Source;        // mailbox or file the mail came from
    std::string SourceKey;     // the mail within it (file name, UIDVALIDITY:UID)
    std::int64_t UidValidity = 0;
    std::int64_t Uid = 0;
    std::string MessageId;
    std::string RawSha256; // lower-case hex, or empty
    std::string ZipSha256; // lower-case hex, or empty
    std::int64_t RawSize = 0;
    std::int64_t ZipSize = 0;
    std::int64_t Entries = 0;
    std::string Serial;
    std::string InfoJson;
    std::string StoredPath; // relative to the store
    std::string Status;     // accepted, duplicate, rejected
    std::string Reason;
    std::string Detail;
};

struct MachineRow {
    std::string Serial;
    std::string Customer;
    std::string Line;
    std::string CtpType;
    std::string ClientVersion;
    std::int64_t FirstSeen = 0;
    std::int64_t LastReceived = 0;
    std::int64_t Transmissions = 0;
};

struct InfoChangeRow {
    std::string Field;
    std::string OldValue;
    std::string NewValue;
    std::int64_t Changed = 0;
};

namespace Poco::Data {
class RecordSet;
}

// A column of the current row of a result; NULL reads as "" and 0.
std::string ColumnText(Poco::Data::RecordSet& rows, const std::string& column);
std::int64_t ColumnNumber(Poco::Data::RecordSet& rows, const std::string& column);

// The index cannot be used: it cannot be opened, or the connection to the
// database was lost and could not be made again. The text names the
// database, what happened and what to do, in words.
struct IndexUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Index {
public:
    // "sqlite:PATH" or a bare path, or "postgresql://..." / "postgres://...".
    // Migrated to the newest schema, or to `upToVersion` if above 0 (the
    // tests make an index as an older release left it).
    // Throws IndexUnavailable when it cannot be opened.
    //
    // PostgreSQL: when the connection is lost during one of the calls that
    // ingest makes for a mail (Handled, AcceptedTwin, Record, TryClaim), the
    // index connects once more (trying for up to ReconnectSeconds, as a
    // restarting server takes a moment) and repeats the call; when that
    // fails, every later call throws IndexUnavailable at once, so that a run
    // stops at its first failure instead of failing mail after mail.
    static std::unique_ptr<Index> Open(const std::string& url, int upToVersion = 0);
    ~Index();
    static constexpr int kReconnectSeconds = 15;
    // Empty while the index can be used; else why it cannot.
    const std::string& Lost() const { return lost_; }

    int SchemaVersion();

    // The status this very mail from this very place was recorded with, or
    // "" (a run that stopped before moving it on leaves it recorded).
    std::string Handled(const std::string& source, const std::string& sourceKey, const std::string& rawSha256);
    // An accepted transmission that makes this one a duplicate: the same raw
    // mail, or the same machine and Message-ID. Returns its id or 0.
    std::int64_t AcceptedTwin(const std::string& rawSha256, const std::string& serial,
                              const std::string& messageId);

    // One transaction: the transmission, and for an accepted one its
    // customer, line and machine with any change of the PC. `beforeCommit`
    // runs inside the transaction (a test's abort point).
    std::int64_t Record(const TransmissionRecord& record, const InfoBlockValues* info,
                        const std::function<void()>& beforeCommit = {});

    // Claims one mail of a mailbox for this run, so that runs on other
    // hosts pass it over (PostgreSQL: an advisory lock per mailbox and UID;
    // SQLite has one run at a time and always claims). False: another run
    // has it.
    bool TryClaim(const std::string& source, std::int64_t uid);
    void Release(const std::string& source, std::int64_t uid);

    std::vector<MachineRow> Machines();
    std::optional<MachineRow> Machine(const std::string& serial);
    std::vector<TransmissionRecord> TransmissionsOf(const std::string& serial);
    std::vector<InfoChangeRow> InfoChangesOf(const std::string& serial);
    std::vector<TransmissionRecord> Rejected();
    std::vector<TransmissionRecord> AllTransmissions();

    // ---- a lock across processes (the watch's digest) ----
    // Held until the returned object ends; waits while another process holds
    // it. PostgreSQL: an advisory lock of the session, so that runs on every
    // host take turns; SQLite: an exclusive lock on a file beside the
    // database ("<file>-<name>.lock").
    class NamedLock {
    public:
        virtual ~NamedLock() = default;
    };
    std::unique_ptr<NamedLock> Lock(const std::string& name);

    // A transmission's serial in a query on "transmissions t" that adds
    // kSerialJoin: an accepted one's is its machine's.
    static constexpr const char* kSerial = "COALESCE(ms.serial, t.serial)";
    static constexpr const char* kSerialJoin = " LEFT JOIN machines ms ON ms.id = t.machine_id";
    // Its stored path is kept as its folder and the rest, and the rest only
    // where it is not the archive's usual name (ArchiveName of its serial,
    // arrival and raw digest). A query that adds kStoredPathJoin and
    // kSerialJoin selects the five kStoredPathColumns and hands them to
    // StoredPath; kFiled tells whether there is a stored file at all.
    static constexpr const char* kStoredPathColumns =
        "COALESCE(f.path, ''), t.stored_name, t.received, COALESCE(ms.serial, t.serial), sr_hex(t.raw_sha256)";
    static constexpr const char* kStoredPathJoin = " LEFT JOIN folders f ON f.id = t.folder_id";
    static constexpr const char* kFiled = "CASE WHEN t.folder_id IS NOT NULL OR t.stored_name <> '' THEN 1 ELSE 0 END";
    static std::string StoredPath(const std::string& folder, const std::string& rest, std::int64_t received,
                                  const std::string& serial, const std::string& rawSha256Hex);

    bool IsPostgres() const { return postgres_; }
    Poco::Data::Session& Session() { return *session_; }
    std::string Sql(const std::string& text) const; // placeholders in the session's dialect

private:
    Index(std::unique_ptr<Poco::Data::Session> session, bool postgres);
    std::string HandledOnce(const std::string& source, const std::string& sourceKey, const std::string& rawSha256);
    std::int64_t AcceptedTwinOnce(const std::string& rawSha256, const std::string& serial,
                                  const std::string& messageId);
    std::int64_t RecordOnce(const TransmissionRecord& record, const InfoBlockValues* info,
                            const std::function<void()>& beforeCommit);
    bool TryClaimOnce(const std::string& source, std::int64_t uid);
    // Runs `operation`; on a lost PostgreSQL connection connects again once
    // and runs it again (see Open).
    void Reconnecting(const std::function<void()>& operation);
    bool Connected();
    void Reconnect(const std::string& why);
    // Replaces the session (or ends it, with none) without leaving a dropped
    // connection behind.
    void EndSession(std::unique_ptr<Poco::Data::Session> successor);
    void Migrate(int upToVersion);
    std::int64_t IdOf(const std::string& table, const std::string& whereColumn, const std::string& value);

    std::unique_ptr<Poco::Data::Session> session_;
    bool postgres_;
    std::string sqlitePath_; // the database file (SQLite only)
    std::string connection_; // libpq's key=value form (PostgreSQL only)
    std::string name_;       // the database as messages name it
    std::string lost_;
    int advisoryLocks_ = 0;  // named locks held: they end with the connection
    int loneReferences_ = 0; // Poco's references to the session of one Session alone
    std::vector<std::pair<std::string, std::int64_t>> claims_; // held, taken again on a new connection
};
