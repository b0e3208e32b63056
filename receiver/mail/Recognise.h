#pragma once

#include "receiver/mail/Limits.h"
#include "receiver/mail/Mime.h"
#include "transmission/InfoBlock.h"

#include <string>
#include <string_view>

// A mail that is one of the client's transmissions: its info block and its
// one encoded container, still encoded.
struct Transmission {
    ParsedMail Mail;
    InfoBlockValues Info;
    std::string ContainerName; // the attachment's file name, UTF-8
    std::string Container;     // the .ezip bytes
};

// A mail is ours when one text part holds the info block exactly as the
// client writes it and the mail carries exactly one attachment, an .ezip
// (known by its name, or by its content where a mail program dropped the
// name). Whatever else it is, the refusal names it.
bool RecogniseMail(std::string_view raw, const ReceiverLimits& limits, Transmission& transmission,
                   Refusal& refusal);

// Values must be UTF-8 without control characters and not longer than the
// limit; the line serial, which names the machine, must not be empty.
bool CheckInfoValues(const InfoBlockValues& values, const ReceiverLimits& limits, Refusal& refusal);
