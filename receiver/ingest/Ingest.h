#pragma once

#include "receiver/store/Index.h"
#include "receiver/mail/Limits.h"
#include "receiver/store/Store.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// One mail as a source hands it over.
struct IncomingMail {
    std::string Source;    // "maildir:/srv/mail/Maildir", "file:/tmp/a.eml", ...
    std::string SourceKey; // the mail within its source
    std::int64_t Received = 0; // the server's arrival time, Unix seconds
    std::int64_t UidValidity = 0;
    std::int64_t Uid = 0;
    std::string Raw;
    // The source stopped reading at the mail limit: Raw holds only the first
    // bytes of a mail larger than that, and the mail is refused as too large.
    bool CutAtLimit = false;
    // What the source said the mail's size is (a file's size, the bytes an
    // mbox holds up to the next mail); 0 when it said nothing. Only told.
    std::uint64_t SizeSaid = 0;
};

// Of a mail over the limit, this much is kept under rejected/: enough to see
// what it was, never a copy of all of it.
constexpr std::size_t kKeptBytesOfLargeMail = 64 << 10;

// AlreadyHandled(Rejected): recorded by an earlier run that stopped before
// moving the mail on; it goes where that run would have put it.
enum class Outcome { Accepted, Duplicate, Rejected, AlreadyHandled, AlreadyHandledRejected, Failed };

struct IngestSummary {
    int Accepted = 0;
    int Duplicates = 0;
    int Rejected = 0;
    int AlreadyHandled = 0;
    int Failed = 0;
    std::map<std::string, int> RejectedByReason;

    int Total() const { return Accepted + Duplicates + Rejected + AlreadyHandled + Failed; }
    std::string Line() const;
};

// Checks, files and indexes mails one at a time: recognise, decode, check
// the archive, file it, then one database transaction. A mail it cannot
// handle for a reason of its own (not ours, broken) is kept whole under
// rejected/ and recorded (over the mail limit: only its first bytes); a failure of the store or the index
// leaves the mail where it is (Failed) for the next run.
class Ingester {
public:
    Ingester(Store& store, Index& index, const ReceiverLimits& limits)
        : store_(store), index_(index), limits_(limits) {}

    Outcome Process(const IncomingMail& mail, std::string* failure = nullptr);
    // A mail known only by its size, over the limit: recorded as rejected
    // without its bytes (they stay on the server, in its rejected folder).
    Outcome RejectUnfetched(const IncomingMail& mail, std::uint64_t size, std::string* failure = nullptr);
    const IngestSummary& Summary() const { return summary_; }
    const ReceiverLimits& Limits() const { return limits_; }

    // Asked by the sources before each mail: true ends the run between two
    // mails (a stop request); the mails not reached stay for the next run.
    void SetStopCheck(std::function<bool()> stopRequested) { stop_ = std::move(stopRequested); }
    bool StopRequested() const { return stop_ && stop_(); }

private:
    Outcome Reject(const IncomingMail& mail, const std::string& sha, const std::string& messageId,
                   const std::string& mailDate, const std::string& serial, const Refusal& refusal,
                   std::string_view kept);
    Store& store_;
    Index& index_;
    ReceiverLimits limits_;
    IngestSummary summary_;
    std::function<bool()> stop_;
};

std::string Sha256Hex(std::string_view bytes);
bool Sha256File(const std::string& path, std::string& hex);

// The info block as a JSON object with lower-case field names.
std::string InfoJson(const InfoBlockValues& values);
const char* InfoFieldName(std::size_t index);

// Test-only crash points: when the environment names this step in
// STATUSRECEIVER_TEST_KILL_AT, the process kills itself there.
void KillPoint(const char* step);
