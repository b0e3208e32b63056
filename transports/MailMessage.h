#pragma once

#include <cstdint>
#include <fstream>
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
    // The Message-ID's part before the "@" and the MIME boundary; empty: random
    // ones. Fixed values let two builds of one message be compared.
    std::string MessageIdLocal;
    std::string Boundary;
};

// The whole message in memory, every line ending in CR LF, not yet dot-stuffed
// for SMTP. Header values never carry a line break of their own: control
// characters in them become blanks. False with a reason when the attachment
// cannot be read. The transports stream instead (TMailMessageSource); this is
// the form that the streamed message must equal byte for byte.
bool BuildMailMessage(const TMailMessage& message, std::string& wire, std::string& error);

// The same message piece by piece: headers and text at once, then the
// attachment read from its file a block at a time and Base64-encoded on the
// way, so that memory does not grow with the attachment. Not yet dot-stuffed.
class TMailMessageSource {
public:
    // Input bytes per piece of the attachment: whole Base64 lines of 57 bytes.
    static constexpr std::size_t DefaultBlock = 57 * 1024;

    // Lays out the message and opens the attachment. False with a reason when
    // the attachment cannot be read.
    bool Open(const TMailMessage& message, std::string& error, std::size_t block = DefaultBlock);
    // The length of the whole message in bytes, known before the first piece.
    std::uint64_t Size() const { return size_; }
    // The next piece into piece (its old content replaced). False at the end,
    // with error empty, or on a failure, with the reason in error: the file
    // could not be read, or it changed its size after Open, so the message
    // would not be the one announced.
    bool Next(std::string& piece, std::string& error);

private:
    enum class Stage { Head, Attachment, Tail, Done };
    Stage stage_ = Stage::Done;
    std::string head_;
    std::string tail_;
    std::string path_;
    std::ifstream file_;
    std::uint64_t fileSize_ = 0;
    std::uint64_t fileRead_ = 0;
    std::size_t block_ = DefaultBlock;
    std::string input_;  // bytes read but not yet encoded: less than one line
    std::string buffer_; // one block as read
    std::uint64_t size_ = 0;
};

// Header text, starting after `used` characters of the header line: as it is
// when plain ASCII, otherwise as RFC 2047 encoded words in UTF-8 that never
// split a character, each line of them at most 76 characters long.
std::string EncodeHeaderText(const std::string& text, std::size_t used);

std::string Base64Encode(std::string_view data);

// The MIME type for a file name's extension; "application/octet-stream" for
// extensions without a registered type.
std::string ContentTypeForFile(const std::string& fileName);
