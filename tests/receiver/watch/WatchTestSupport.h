#pragma once

#include "receiver/ingest/Ingest.h"
#include "receiver/store/Index.h"

#include "ReceiverTestSupport.h"

#include <cstdint>
#include <string>

namespace receivertest {

// An accepted transmission of a machine at a given time, as ingest records
// it; every call a raw mail of its own.
inline void Transmit(Index& index, const std::string& serial, const std::string& customer, std::int64_t at) {
    static int mails = 0;
    ++mails;
    TransmissionRecord r;
    r.Received = at;
    r.Source = "test:";
    r.SourceKey = serial + "-" + std::to_string(mails);
    r.RawSha256 = Sha256Hex("raw-" + std::to_string(mails) + "-" + std::to_string(at));
    r.Serial = serial;
    r.Status = "accepted";
    const InfoBlockValues v = WatchedMachineInfo(serial, customer);
    index.Record(r, &v);
}

} // namespace receivertest
