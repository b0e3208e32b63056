/*
 * Turns one mail held in memory into a filed and indexed result. Process hashes the bytes, asks
 * the index whether the mail was handled before, has its contents recognised, unpacks the
 * container in the spool, checks the archive, then files it and records it. Refusals found on the
 * way go through Reject, which files the mail itself instead. Files are written before the index
 * record that names them, and the summary counts a mail only after its record succeeded. The
 * Outcome returned tells the source whether to move the mail on or leave it in place.
 */
#include "receiver/ingest/Ingest.h"
#include "receiver/mail/Hex.h"

#include "archive/EzipContainer.h"
#include "receiver/mail/Json.h"
#include "receiver/mail/Recognise.h"
#include "receiver/mail/ZipCheck.h"

#include <Poco/Data/DataException.h>
#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

// The order is a contract: entry i names Values[i] of an InfoBlockValues, because InfoJson walks
// both with one index. A name put in the wrong place mislabels values without any error, and one
// missing at the end leaves a null pointer.
const char* kFieldNames[kInfoBlockLines] = {
    "customer",      "location",      "line_name",     "line_serial",
    "ctp_type",      "teamviewer_id", "contact_name",  "contact_phone",
    "contact_email", "client_version", "disk_serial",
};

// The error_code overload keeps a failed removal from throwing. That matters because Cleanup calls
// this from its destructor, possibly while another exception is unwinding, where a second one
// would end the program. A file that was never created is no error either.
void RemoveQuietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

} // namespace

// There is no range check: the index must be below kInfoBlockLines.
const char* InfoFieldName(std::size_t index) { return kFieldNames[index]; }

std::string InfoJson(const InfoBlockValues& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < kInfoBlockLines; ++i) {
        out += i ? ", " : "";
        out += JsonString(kFieldNames[i]) + ": " + JsonString(values.Values[i]);
    }
    return out + "}";
}

// Does nothing unless the environment variable equals the step's name exactly. SIGKILL cannot be
// caught, so no destructor runs: spool files stay behind and an open transaction is never
// committed, just as in a real crash at that step.
void KillPoint(const char* step) {
    const char* wanted = std::getenv("STATUSRECEIVER_TEST_KILL_AT");
    if (wanted && std::strcmp(wanted, step) == 0)
        std::raise(SIGKILL);
}

// OpenSSL's SHA-256 (with the processor's SHA instructions where it has
// them): every mail is hashed whole, and its archive again.
namespace {

// Good for one digest: Update any number of times, then Hex once, since Hex finalises the context.
// Copying is deleted because two objects would free the same context.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    std::string Hex() {
        // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, and length
        // carries that number to HexOf.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        return HexOf(digest, length);
    }

private:
    EVP_MD_CTX* context_;
};

// What every record of a mail says, whatever becomes of it.
TransmissionRecord MailRecord(const IncomingMail& mail, const std::string& sha, const std::string& messageId,
                              const std::string& mailDate, const std::string& serial) {
    TransmissionRecord record;
    record.Received = mail.Received;
    record.MailDate = mailDate;
    record.Source = mail.Source;
    record.SourceKey = mail.SourceKey;
    record.UidValidity = mail.UidValidity;
    record.Uid = mail.Uid;
    record.MessageId = messageId;
    record.RawSha256 = sha;
    // The larger of what came and what the source announced. With 1000 bytes read of a mail said
    // to have 5000, 5000 is recorded; with SizeSaid at 0, the bytes that came count.
    record.RawSize = static_cast<std::int64_t>(std::max<std::uint64_t>(mail.Raw.size(), mail.SizeSaid));
    record.Serial = serial;
    return record;
}

} // namespace

std::string Sha256Hex(std::string_view bytes) {
    Sha256 engine;
    engine.Update(bytes.data(), bytes.size());
    return engine.Hex();
}

// Reads in 64 KiB pieces, so memory use does not grow with the archive. The hex argument is
// written only on success.
bool Sha256File(const std::string& path, std::string& hex) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    Sha256 engine;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // count, hence gcount. A file of 100000 bytes gives 65536, then 34464, and then the loop
        // ends.
        engine.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // The loop also ends on a real read error; bad() tells that from the normal end of file, so a
    // partial hash is never returned.
    if (in.bad())
        return false;
    hex = engine.Hex();
    return true;
}

// Reasons appear in brackets only when there are some, as in "3 rejected (container-invalid 1,
// mail-too-large 2)". The last two counts are left out when zero.
std::string IngestSummary::Line() const {
    std::string line = std::to_string(Total()) + " mails: " + std::to_string(Accepted) + " accepted, " +
                       std::to_string(Duplicates) + " duplicates, " + std::to_string(Rejected) + " rejected";
    if (!RejectedByReason.empty()) {
        line += " (";
        bool first = true;
        for (const auto& [reason, count] : RejectedByReason) {
            line += (first ? "" : ", ") + reason + " " + std::to_string(count);
            first = false;
        }
        line += ")";
    }
    if (AlreadyHandled)
        line += ", " + std::to_string(AlreadyHandled) + " already handled";
    if (Failed)
        line += ", " + std::to_string(Failed) + " failed";
    return line;
}

// Throws when filing or recording fails; Process calls it inside its try block, so that becomes
// Failed and the mail stays for another run. The sha passed in must be that of the kept bytes, as
// they are what is filed under it.
Outcome Ingester::Reject(const IncomingMail& mail, const std::string& sha, const std::string& messageId,
                         const std::string& mailDate, const std::string& serial, const Refusal& refusal,
                         std::string_view kept) {
    TransmissionRecord record = MailRecord(mail, sha, messageId, mailDate, serial);
    record.InfoJson = "{}";
    // Built from the arrival time and the hash, not from the present time: a run that died between
    // filing and recording is followed by one that arrives at the same name, given the same
    // Received.
    record.StoredPath = "rejected/" + UtcDate(mail.Received) + "/" + UtcStamp(mail.Received) + "_" +
                        sha.substr(0, 16) + ".eml";
    record.Status = "rejected";
    record.Reason = refusal.Reason;
    record.Detail = refusal.Detail;
    std::string error;
    if (!store_.FileBytes(record.StoredPath, kept, &error))
        throw std::runtime_error(error);
    KillPoint("after-filing");
    index_.Record(record, nullptr, [] { KillPoint("in-transaction"); });
    ++summary_.Rejected;
    ++summary_.RejectedByReason[refusal.Reason];
    return Outcome::Rejected;
}

// For a mail known only by its listed size. Without bytes there is no hash, so the lookup has just
// the source and its key to go by, and the record carries neither a hash nor a stored path.
Outcome Ingester::RejectUnfetched(const IncomingMail& mail, std::uint64_t size, std::string* failure) {
    try {
        if (!index_.Handled(mail.Source, mail.SourceKey, "").empty()) {
            ++summary_.AlreadyHandled;
            return Outcome::AlreadyHandledRejected;
        }
        TransmissionRecord record;
        record.Received = mail.Received;
        record.Source = mail.Source;
        record.SourceKey = mail.SourceKey;
        record.UidValidity = mail.UidValidity;
        record.Uid = mail.Uid;
        record.RawSize = static_cast<std::int64_t>(size);
        record.InfoJson = "{}";
        record.Status = "rejected";
        record.Reason = "mail-too-large";
        record.Detail = "the mail has " + std::to_string(size) + " bytes, more than " +
                        std::to_string(limits_.MailBytes) + "; it was not fetched";
        index_.Record(record, nullptr, [] { KillPoint("in-transaction"); });
        ++summary_.Rejected;
        ++summary_.RejectedByReason[record.Reason];
        return Outcome::Rejected;
    } catch (const std::exception& e) {
        if (failure)
            *failure = e.what();
        ++summary_.Failed;
        return Outcome::Failed;
    }
}

Outcome Ingester::Process(const IncomingMail& mail, std::string* failure) {
    // A mail over the limit is known by its first bytes: those are all a
    // source need read of it, and all that is kept.
    const bool tooLarge = mail.CutAtLimit || mail.Raw.size() > limits_.MailBytes;
    // A view into mail.Raw, not a copy. substr clamps, so a cut mail shorter than the kept length
    // is kept whole.
    const std::string_view kept =
        tooLarge ? std::string_view(mail.Raw).substr(0, kKeptBytesOfLargeMail) : std::string_view(mail.Raw);
    // For a mail over the limit this hash covers only the kept beginning, matching the file that
    // Reject writes.
    const std::string sha = Sha256Hex(kept);
    const std::string spoolStem = store_.SpoolFolder() + "/" + sha.substr(0, 32);
    try {
        // A mail recorded by a run that ended before moving it is found here. Nothing is filed
        // again; the stored status only decides which folder the source moves it to.
        const std::string handled = index_.Handled(mail.Source, mail.SourceKey, sha);
        if (!handled.empty()) {
            ++summary_.AlreadyHandled;
            return handled == "rejected" ? Outcome::AlreadyHandledRejected : Outcome::AlreadyHandled;
        }
        KillPoint("after-fetch");
        if (tooLarge) {
            std::string detail = mail.CutAtLimit ? "the mail has more than the limit of " +
                                                       std::to_string(limits_.MailBytes) +
                                                       " bytes; reading stopped there"
                                                 : "the mail has " + std::to_string(mail.Raw.size()) +
                                                       " bytes, more than the limit of " +
                                                       std::to_string(limits_.MailBytes);
            if (mail.SizeSaid != 0)
                detail += " (its source says " + std::to_string(mail.SizeSaid) + " bytes)";
            detail += "; only its first " + std::to_string(kept.size()) + " bytes are kept";
            return Reject(mail, sha, "", "", "", {"mail-too-large", detail}, kept);
        }
        Transmission transmission;
        Refusal refusal;
        const bool recognised = RecogniseMail(mail.Raw, limits_, transmission, refusal);
        // Read before the result is looked at, so that a refused mail's record also carries its
        // headers. The serial is taken only from a recognised mail.
        const std::string messageId = transmission.Mail.Header("Message-ID").substr(0, 998);
        const std::string mailDate = transmission.Mail.Header("Date").substr(0, 200);
        const std::string serial = recognised ? transmission.Info[InfoKey::LineSerial] : "";
        if (!recognised)
            return Reject(mail, sha, messageId, mailDate, serial, refusal, mail.Raw);

        TransmissionRecord record = MailRecord(mail, sha, messageId, mailDate, serial);
        record.InfoJson = InfoJson(transmission.Info);

        if (index_.AcceptedTwin(sha, serial, messageId) != 0) {
            record.Status = "duplicate";
            index_.Record(record, nullptr, [] { KillPoint("in-transaction"); });
            ++summary_.Duplicates;
            return Outcome::Duplicate;
        }

        // The container and the archive, in the spool for the time of the check.
        const std::string ezipPath = spoolStem + ".ezip";
        const std::string zipPath = spoolStem + ".zip";
        // Declared before the first spool write, so each way out from here, by return or by
        // exception, removes both files, including a half-written one.
        struct Cleanup {
            std::string a, b;
            ~Cleanup() {
                RemoveQuietly(a);
                RemoveQuietly(b);
            }
        } cleanup{ezipPath, zipPath};
        std::string error;
        // This name must stay in step with spoolStem, since DecodeEzipFile opens the file by
        // ezipPath.
        if (!store_.Spool(sha.substr(0, 32) + ".ezip", transmission.Container, &error))
            throw std::runtime_error(error);
        if (const int decoded = DecodeEzipFile(ezipPath, zipPath, &error); decoded == kEzipNotAContainer) {
            // The reason names the spool file, which is ours and means
            // nothing to the reader of the refusal.
            const std::string spoolName = "\"" + ezipPath + "\"";
            // For example, "/spool/ab.ezip" in quotes followed by " is too short" becomes "the
            // attachment is too short". A message that does not begin with the quoted path is left
            // as it is.
            if (error.compare(0, spoolName.size(), spoolName) == 0)
                error = "the attachment" + error.substr(spoolName.size());
            return Reject(mail, sha, messageId, mailDate, serial, {"container-invalid", error}, mail.Raw);
        } else if (decoded != 0) {
            // The spool could not be read or written: the store's failure,
            // not the mail's, so the mail stays for the next run.
            throw std::runtime_error("the spool: " + error);
        }
        ZipFacts facts;
        if (!CheckZipFile(zipPath, limits_, facts, refusal))
            return Reject(mail, sha, messageId, mailDate, serial, refusal, mail.Raw);
        if (!Sha256File(zipPath, record.ZipSha256))
            throw std::runtime_error("cannot read the spooled archive " + zipPath);
        record.ZipSize = static_cast<std::int64_t>(std::filesystem::file_size(zipPath));
        record.Entries = static_cast<std::int64_t>(facts.Entries);

        const std::string folder = SafePathPart(transmission.Info[InfoKey::Customer]) + "/" +
                                   SerialFolderName(serial) + "/";
        const std::string stem = ArchiveName(serial, mail.Received, sha);
        record.StoredPath = folder + stem + ".zip";
        // The JSON is written only once the archive is in place, and both share one stem, so they
        // can be matched by name.
        if (!store_.FileCopy(record.StoredPath, zipPath, &error) ||
            !store_.FileBytes(folder + stem + ".json", record.InfoJson + "\n", &error))
            throw std::runtime_error(error);
        KillPoint("after-filing");
        record.Status = "accepted";
        // Three cases meet here. If a twin exists after the first failure, the rethrow reaches the
        // outer handler, which records a duplicate. If none exists, the second attempt may succeed
        // and the mail is accepted. If that fails too and there is still no twin, the exception
        // goes on to the last handler and the mail counts as Failed.
        try {
            try {
                index_.Record(record, &transmission.Info, [] { KillPoint("in-transaction"); });
            } catch (const Poco::Data::DataException&) {
                // A run beside this one may have recorded the first mail of
                // the same machine a moment before: once more, the machine
                // is there.
                if (index_.AcceptedTwin(sha, serial, messageId) != 0)
                    throw;
                index_.Record(record, &transmission.Info, [] { KillPoint("in-transaction"); });
            }
        } catch (const Poco::Data::DataException&) {
            // Another run recorded the same mail first (the index accepts a
            // raw mail once): then this one is its duplicate.
            if (index_.AcceptedTwin(sha, serial, messageId) == 0)
                throw;
            record.Status = "duplicate";
            // A duplicate's record names no file, the same as for a twin found before unpacking.
            record.StoredPath.clear();
            index_.Record(record, nullptr);
            ++summary_.Duplicates;
            return Outcome::Duplicate;
        }
        ++summary_.Accepted;
        return Outcome::Accepted;
    } catch (const std::exception& e) {
        if (failure)
            *failure = e.what();
        ++summary_.Failed;
        return Outcome::Failed;
    }
}
