#pragma once

#include <cstdint>
#include <string>

// What a mail may be before the receiver refuses it. Every limit is a setting
// (statusReceiver.conf and a flag of the same name).
struct ReceiverLimits {
    std::uint64_t MailBytes = 64ull << 20;
    int MimeParts = 20;
    int HeaderFields = 100;
    int MimeDepth = 3;
    std::uint64_t HeaderBlockBytes = 256ull << 10;
    std::uint64_t AttachmentBytes = 50ull << 20;
    std::uint64_t ZipEntries = 10000;
    std::uint64_t UnpackedBytes = 2ull << 30;
    std::uint64_t ExpansionRatio = 100;
    // The ratio is judged once this much has been unpacked: the client's own
    // archives of sparse logs reach several hundred to one at a few hundred
    // kilobytes, which is no danger.
    std::uint64_t ExpansionFloorBytes = 16ull << 20;
    std::size_t InfoValueBytes = 256;
};

// Why a mail was refused: a short fixed name for the index and the summary,
// and a sentence for the person reading it.
struct Refusal {
    std::string Reason;
    std::string Detail;

    bool Refused() const { return !Reason.empty(); }
};

inline bool Refuse(Refusal& refusal, std::string reason, std::string detail) {
    refusal.Reason = std::move(reason);
    refusal.Detail = std::move(detail);
    return false;
}
