#pragma once

#include "receiver/mail/Limits.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small, strict reader of Internet mail (RFC 5322 with MIME): header fields
// unfolded, multiparts and attached messages walked down to a limited depth,
// bodies decoded from base64 or quoted-printable, file names from RFC 2231
// parameters and RFC 2047 encoded words. Line ends may be LF or CR LF.
// Anything it cannot read for certain is refused with a reason, never guessed.

struct MimeHeader {
    std::string Name; // as written
    std::string Value; // unfolded, raw
};

struct MimeLeaf {
    std::string MediaType; // lower case, "text/plain" when none was given
    std::string Charset;   // lower case, may be empty
    std::string FileName;  // UTF-8, from Content-Disposition or the type's name
    std::string Body;      // transfer encoding removed
    int Depth = 0;
};

struct ParsedMail {
    std::vector<MimeHeader> Headers; // of the mail itself
    std::vector<MimeLeaf> Leaves;    // in the order they appear

    // The first header of that name (without regard to case), or "".
    std::string Header(std::string_view name) const;
};

bool ParseMail(std::string_view raw, const ReceiverLimits& limits, ParsedMail& mail,
               Refusal& refusal);

// An RFC 2047 encoded-word text decoded to UTF-8 (utf-8, us-ascii and
// iso-8859-1 words; others are left as written).
std::string DecodeEncodedWords(std::string_view text);

// Converts text in the given charset to UTF-8; false for a charset it does
// not know or bytes that are not valid in it.
bool CharsetToUtf8(std::string_view charset, std::string_view text, std::string& utf8);
