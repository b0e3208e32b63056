#pragma once

#include "receiver/ingest/Sources.h"

#include <string>

struct ImapSettings {
    std::string Url;      // imaps://HOST[:PORT]/FOLDER
    std::string User;
    std::string Password; // read from the password file, never shown
    std::string CaFile;   // trust these CAs instead of the system's
    std::string ProcessedFolder = "Processed";
    std::string RejectedFolder = "Rejected";
    // A request that receives nothing for this long fails.
    long StallSeconds = 60;
};

// One pass over an IMAP folder over TLS (libcurl): the list with UID,
// RFC822.SIZE and INTERNALDATE, then per mail UID FETCH (only when its size
// is within the limit), check, file, record, and UID MOVE to Processed or
// Rejected (COPY, \Deleted and EXPUNGE where the server lacks MOVE). Every
// command after the list names the folder's UIDVALIDITY, so a folder that
// was recreated meanwhile is never acted on by stale UIDs: the run stops
// there. \Seen plays no part. Each mail is claimed in the index first, so
// that runs at once (a fleet on PostgreSQL) never handle one mail together.
// A mail listed over the size limit is not fetched: it is recorded as
// rejected and moved to Rejected on the server, where it stays whole. A
// fetch stops at the limit on the bytes received, whatever size was listed:
// the mail goes to the ingester cut there (CutAtLimit) and so to Rejected.
// A fetch that fails (broken off, fewer bytes than announced, no answer
// within StallSeconds) leaves the mail where it is, names it, and the run
// fails.
bool IngestImap(const ImapSettings& settings, Ingester& ingester, Index& index, const ReceiverLimits& limits,
                std::string* error, const ProgressFunction& progress = {});
