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

// Values must be UTF-8 without control characters (C0, DEL, C1) or hidden
// ones (format characters such as the bidirectional overrides and marks,
// zero-width spaces and joiners) and not longer than the limit; the line
// serial, which names the machine, must pass CheckSerial. Letters of other
// scripts that look like Latin ones are accepted: they are ordinary text
// in a customer's name, and two serials that only look alike still get
// folders and rows of their own.
bool CheckInfoValues(const InfoBlockValues& values, const ReceiverLimits& limits, Refusal& refusal);

// One value under the rules above; `key` names it in the refusal.
bool CheckInfoValue(std::string_view key, std::string_view value, const ReceiverLimits& limits, Refusal& refusal);

// A line serial names a machine: besides the value rules, it must not be
// empty, nor only blanks, nor begin or end with a blank (it would show as
// another serial). Every way of adding a machine (a mail, an import)
// holds serials to this.
bool CheckSerial(std::string_view serial, const ReceiverLimits& limits, Refusal& refusal);
