#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Internet mail as the transports put it on the wire (RFC 5322 headers, MIME).
// Texts are UTF-8.

struct TMailAddress {
    std::string Name;    // display name; may be empty
    std::string Address; // the mailbox, "local@domain"
};

// True when address can stand as it is in an SMTP command and in a header:
// one "@" between non-empty parts, ASCII only, and none of the characters that
// would end or extend the address (blanks, controls, <>()[],;:\"). Otherwise
// false with the reason in why.
bool IsUsableAddress(const std::string& address, std::string* why = nullptr);

// Reads a comma-separated list whose entries are either a bare address or a
// display name followed by the address in angle brackets; the name may be
// quoted (then it may hold commas). Empty entries are skipped. False with a
// reason when an entry holds no usable address or the list holds none.
bool ParseAddressList(const std::string& text, std::vector<TMailAddress>& addresses,
                      std::string& error);

struct TMailMessage {
    std::optional<TMailAddress> From; // none: the mail program supplies it
    std::vector<TMailAddress> To;
    std::string Subject;
    std::string Date;           // the Date header's text; empty: no Date header
    std::string BodyText;       // lines may end in CR LF, LF or CR
    std::string AttachmentPath; // empty: a plain text message
};

// The whole message, every line ending in CR LF, not yet dot-stuffed for SMTP.
// Header values never carry a line break of their own: control characters in
// them become blanks. False with a reason when the attachment cannot be read.
bool BuildMailMessage(const TMailMessage& message, std::string& wire, std::string& error);

// Header text, starting after `used` characters of the header line: as it is
// when plain ASCII, otherwise as RFC 2047 encoded words in UTF-8 that never
// split a character, each line of them at most 76 characters long.
std::string EncodeHeaderText(const std::string& text, std::size_t used);

std::string Base64Encode(std::string_view data);

// The MIME type for a file name's extension; "application/octet-stream" for
// extensions without a registered type.
std::string ContentTypeForFile(const std::string& fileName);
