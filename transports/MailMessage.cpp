/*
 * Turns a mail description into wire text: headers, a text part and, if there is one, a Base64
 * attachment between MIME boundaries. LayOut builds everything but the Base64 lines for both
 * BuildMailMessage, which loads the attachment whole, and TMailMessageSource, which reads it in
 * blocks; that shared step keeps the two forms equal. Open has to succeed before Next hands out
 * pieces, and its stage then moves from head through attachment to tail. The header helpers pass
 * along how many characters the current line already holds, so that folding counts the header name
 * too. ParseAddressList works apart from this and turns typed recipients into checked mailboxes.
 */
#include "transports/MailMessage.h"

#include "platform/Paths.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace {

constexpr std::size_t kEncodedLineLimit = 76; // RFC 2047 for lines holding encoded words
constexpr std::size_t kFoldLimit = 78;        // RFC 5322 recommended line length
// Header text with a longer run without blanks goes out as encoded words, because FoldAscii can
// break only at blanks.
constexpr std::size_t kLongestWord = 900;     // below the hard limit of 998
constexpr std::size_t kLongestLine = 998;     // RFC 5322, without the CR LF
constexpr std::size_t kLongestAddress = 254;  // RFC 5321's path of 256, without <>
// 57 is a multiple of 3 (57 / 3 * 4 = 76), so a full line encodes without padding and blocks of
// whole lines can be encoded one after the other. Base64Lines cuts at 76 and has to match.
constexpr std::size_t kBase64LineInput = 57;  // bytes per line of 76 Base64 characters

bool IsAsciiText(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Header values are single lines: a CR or LF (or any other control character)
// in them would start a header of the caller's choosing.
std::string SingleLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Without the cast, UTF-8 bytes would be negative where char is signed and would pass for
        // control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = ' ';
    }
    return out;
}

// Length of the UTF-8 character starting at text[i]; 1 for a stray byte, so
// that malformed text is still cut somewhere.
std::size_t Utf8CharLength(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    // 0xC0, 0xC1 and everything above 0xF4 start no valid UTF-8 character, so they keep the length
    // 1, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4;
    // A character cut off at the end of the text counts as single bytes: E2 82 as the last two
    // bytes asks for 3 and yields 1. This also keeps the loop below within the text.
    if (i + n > text.size())
        return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

// Three cases need encoding: bytes outside ASCII, a literal "=?" that a reader could take for the
// start of an encoded word, and a word too long to fold. Callers pass text from SingleLine, so the
// blank is the only white space left to look for.
bool NeedsEncodedWords(std::string_view text) {
    if (!IsAsciiText(text) || text.find("=?") != std::string_view::npos)
        return true;
    std::size_t run = 0;
    for (char c : text) {
        run = c == ' ' ? 0 : run + 1;
        if (run > kLongestWord)
            return true;
    }
    return false;
}

// Folds plain ASCII text at blanks so that lines stay within the recommended
// length where the words allow it; unfolding gives back the text unchanged.
std::string FoldAscii(std::string_view text, std::size_t used) {
    std::string out;
    std::size_t lineLength = used;
    std::size_t i = 0;
    while (i < text.size()) {
        // The search starts behind i so that each later token carries its leading blank: "a b"
        // gives "a" and " b". A break put before such a token leaves the blank at the start of the
        // new line, which is what marks it as a continuation.
        std::size_t next = text.find(' ', i + 1);
        if (next == std::string_view::npos)
            next = text.size();
        const std::string_view token = text.substr(i, next - i);
        // The test against used prevents a break before any of the text stands on the first line.
        // With 75 characters on the line, the token " word" would make 80, so it moves to a new
        // line that then holds 5.
        if (token.front() == ' ' && lineLength > used && lineLength + token.size() > kFoldLimit) {
            out += "\r\n";
            lineLength = 0;
        }
        out += token;
        lineLength += token.size();
        i = next;
    }
    return out;
}

// Characters with a meaning of their own in an address header. An unquoted comma, for example,
// would split one mailbox into two.
bool NeedsQuoting(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
    });
}

// ParseEntry undoes this escaping: a quote or backslash in the name gets a backslash before it.
std::string QuotedString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// "Name <address>" or the bare address; the name encoded or quoted as needed.
std::string MailboxText(const TMailAddress& mailbox, std::size_t used) {
    // Only the name is cleaned here. The address is copied as it is, so it has to satisfy
    // IsUsableAddress beforehand.
    const std::string name = SingleLine(mailbox.Name);
    if (name.empty() || name == mailbox.Address)
        return mailbox.Address;
    // Folding keeps a long name (the relay's alias sender can be one) within
    // the line length limit; blanks inside a quoted name may be folded too.
    std::string shown;
    // Encoding is tested before quoting because RFC 2047 does not allow encoded words inside a
    // quoted string. The Base64 form holds none of the characters that would need quotes.
    if (NeedsEncodedWords(name))
        shown = EncodeHeaderText(name, used);
    else if (NeedsQuoting(name))
        shown = FoldAscii(QuotedString(name), used);
    else
        shown = FoldAscii(name, used);
    // The length of the last line decides whether the address still fits. Without a break in the
    // name, the characters before it on the header line count as well.
    const std::size_t lastBreak = shown.rfind('\n');
    const std::size_t lastLine =
        lastBreak == std::string::npos ? used + shown.size() : shown.size() - lastBreak - 1;
    // The 3 stands for the blank and the two angle brackets. The break goes before that blank,
    // which then opens the continuation line.
    if (lastLine + 3 + mailbox.Address.size() > kFoldLimit)
        shown += "\r\n";
    return shown + " <" + mailbox.Address + ">";
}

std::string MailboxListText(const std::vector<TMailAddress>& list, std::size_t used) {
    std::string out;
    std::size_t lineLength = used;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out += ",";
            ++lineLength;
            // Only the blank and the address are counted here; a name that makes the entry longer
            // is folded by MailboxText, which gets the current line length for that.
            if (lineLength + 1 + list[i].Address.size() > kFoldLimit) {
                out += "\r\n";
                lineLength = 0;
            }
            out += " ";
            ++lineLength;
        }
        const std::string text = MailboxText(list[i], lineLength);
        out += text;
        // If the entry was folded, only what follows its last break counts for the next one;
        // otherwise its length adds to the line.
        const std::size_t lastBreak = text.rfind('\n');
        lineLength =
            lastBreak == std::string::npos ? lineLength + text.size() : text.size() - lastBreak - 1;
    }
    return out;
}

std::string NormalizeLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // CR LF counts as one line end and a lone CR or LF as one each, so "a\rb\n" becomes two
        // lines, both ending in CR LF.
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    // The result always ends in CR LF, even for an empty text, which becomes one empty line.
    // QuotedPrintable and the boundary lines in LayOut build on this.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

// 7bit is only honest for ASCII without NUL and with lines the wire allows.
bool FitsSevenBit(std::string_view crlfText) {
    std::size_t lineLength = 0;
    for (char c : crlfText) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0 || u >= 0x80)
            return false;
        // The CR is counted before the LF resets the length, so 997 characters plus CR still pass,
        // while a line of 998 characters goes out as quoted-printable.
        if (c == '\n')
            lineLength = 0;
        else if (++lineLength > 998)
            return false;
    }
    return true;
}

std::string QuotedPrintable(std::string_view crlfText) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t lineLength = 0;
    auto put = [&](std::string_view piece) {
        // 75 leaves room for the "=" of a soft break within the 76 characters a line may have. A
        // piece is never split: with 73 characters on the line, "=3D" would make 76, so the break
        // comes first.
        if (lineLength + piece.size() > 75) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
    };
    std::size_t start = 0;
    while (start < crlfText.size()) {
        std::size_t end = crlfText.find("\r\n", start);
        if (end == std::string_view::npos)
            end = crlfText.size();
        for (std::size_t i = start; i < end; ++i) {
            const auto u = static_cast<unsigned char>(crlfText[i]);
            // A blank or tab at the end of a line is written as =20 or =09, because mail transport
            // may strip trailing white space.
            const bool last = i + 1 == end;
            const bool literal =
                (u >= 33 && u <= 126 && u != '=') || ((u == ' ' || u == '\t') && !last);
            if (literal) {
                put(std::string_view(&crlfText[i], 1));
            } else {
                const char encoded[3] = {'=', hex[u >> 4], hex[u & 15]};
                put(std::string_view(encoded, 3));
            }
        }
        out += "\r\n";
        lineLength = 0;
        // Steps over the CR LF just handled. If the last line had none, start passes the end of
        // the text and the loop stops.
        start = end + 2;
    }
    return out;
}

// The length of Base64Lines for size input bytes.
std::uint64_t Base64LinesSize(std::uint64_t size) {
    if (size == 0)
        return 0;
    // 100 bytes give 34 groups, hence 136 characters on 2 lines, and with two CR LF 140 bytes. The
    // result has to match Base64Lines exactly, since Open announces the message size from it
    // before anything is encoded.
    const std::uint64_t characters = (size + 2) / 3 * 4;
    return characters + 2 * ((characters + 75) / 76);
}

std::string Base64Lines(std::string_view data) {
    const std::string encoded = Base64Encode(data);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 38 + 2);
    // The last, shorter line gets its CR LF too; empty data gives no line at all.
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        out.append(encoded, i, 76).append("\r\n");
    return out;
}

std::string RandomHex(std::size_t bytes) {
    static const char hex[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Each draw supplies one byte, written as two digits, so RandomHex(16) returns 32
        // characters.
        const unsigned v = device() & 0xFF;
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

// Characters that may stand unencoded in an RFC 2231 value. The asterisk, apostrophe and percent
// sign are excluded because they are part of that syntax.
bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F &&
           std::string_view("()<>@,;:\\\"/[]?=*'%").find(c) == std::string_view::npos;
}

// A file name parameter: quoted when plain, RFC 2231 percent-encoded otherwise.
std::string FileNameParameter(const std::string& parameter, const std::string& fileName) {
    const bool plain = std::all_of(fileName.begin(), fileName.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    });
    // Plain names need no escaping, since a quote or backslash already rules this form out. A
    // plain name of more than 200 characters takes the percent-encoded form as well.
    if (plain && fileName.size() <= 200)
        return parameter + "=\"" + fileName + "\"";
    static const char hex[] = "0123456789ABCDEF";
    std::string out = parameter + "*=utf-8''";
    // Encoding works byte by byte on the UTF-8 text: a blank becomes %20, and a character of two
    // bytes such as C3 BC becomes %C3%BC.
    for (char c : fileName) {
        if (IsTokenChar(c)) {
            out += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

std::string Trim(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    // isspace is undefined for negative values, hence the cast for bytes outside ASCII.
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return std::string(text.substr(b, e - b));
}

bool ParseEntry(const std::string& entry, TMailAddress& out, std::string& error) {
    const std::size_t open = [&] {
        // The first "<" outside a quoted name.
        bool quoted = false;
        for (std::size_t i = 0; i < entry.size(); ++i) {
            // An escaped character inside quotes is skipped, so that \" does not end the quoted
            // name early.
            if (entry[i] == '\\' && quoted)
                ++i;
            else if (entry[i] == '"')
                quoted = !quoted;
            else if (entry[i] == '<' && !quoted)
                return i;
        }
        return std::string::npos;
    }();
    std::string why;
    if (open == std::string::npos) {
        out.Name.clear();
        out.Address = entry;
    } else {
        const std::size_t close = entry.find('>', open);
        // Nothing but white space may follow the closing bracket; further text is refused rather
        // than dropped silently.
        if (close == std::string::npos || !Trim(entry.substr(close + 1)).empty()) {
            error = "The recipient \"" + SingleLine(entry) + "\" is no valid address.";
            return false;
        }
        out.Address = Trim(entry.substr(open + 1, close - open - 1));
        std::string name = Trim(entry.substr(0, open));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < name.size(); ++i) {
                // The bound keeps a backslash directly before the closing quote as an ordinary
                // character, because there is nothing left in the name for it to escape.
                if (name[i] == '\\' && i + 2 < name.size())
                    ++i;
                unquoted += name[i];
            }
            name = unquoted;
        }
        out.Name = name;
    }
    if (!IsUsableAddress(out.Address, &why)) {
        error = "The recipient \"" + SingleLine(entry) + "\" is no valid address: " + why;
        return false;
    }
    return true;
}

} // namespace

bool IsUsableAddress(const std::string& address, std::string* why) {
    // The first failed check supplies the reason; callers that want only the answer pass no
    // string.
    auto fail = [&](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (address.empty())
        return fail("the address is empty.");
    if (address.size() > kLongestAddress)
        return fail("the address is longer than 254 characters.");
    for (char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80)
            return fail("the address holds characters outside ASCII.");
        if (u <= 0x20 || u == 0x7F)
            return fail("the address holds blanks or control characters.");
        // This also rules out quoted local parts, which the mail standards know, as the double
        // quote is among the refused characters.
        if (std::string_view("<>()[],;:\\\"").find(c) != std::string_view::npos)
            return fail("the address holds a character that is not allowed in it.");
    }
    const std::size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string::npos)
        return fail("the address needs the form name@domain.");
    return true;
}

bool ParseAddressList(const std::string& text, std::vector<TMailAddress>& addresses,
                      std::string& error) {
    // Old content is dropped at once. On a failure the list may already hold the entries that came
    // before the bad one, so use it only after true.
    addresses.clear();
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Tabs pass here. Trim removes them around an entry, IsUsableAddress refuses them inside
        // an address, and SingleLine turns them into blanks when a name is written.
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            error = "The recipient text holds a line break or another control character.";
            return false;
        }
    }
    std::vector<std::string> entries;
    std::string current;
    // A comma separates entries only outside quotes and angle brackets, so "Sales, North" in
    // quotes remains one name.
    bool quoted = false;
    bool angled = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            // The backslash is kept together with its character, because ParseEntry needs it later
            // to find the bracket and to unescape the name.
            current += c;
            current += text[++i];
            continue;
        }
        if (c == '"' && !angled)
            quoted = !quoted;
        else if (c == '<' && !quoted)
            angled = true;
        else if (c == '>' && !quoted)
            angled = false;
        if (c == ',' && !quoted && !angled) {
            entries.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    entries.push_back(current);
    for (const std::string& raw : entries) {
        const std::string entry = Trim(raw);
        // Lets doubled or trailing commas pass. A text of nothing else ends in the "No recipient"
        // error below.
        if (entry.empty())
            continue;
        TMailAddress mailbox;
        if (!ParseEntry(entry, mailbox, error))
            return false;
        addresses.push_back(mailbox);
    }
    if (addresses.empty()) {
        error = "No recipient address given.";
        return false;
    }
    return true;
}

std::string EncodeHeaderText(const std::string& rawText, std::size_t used) {
    const std::string text = SingleLine(rawText);
    if (!NeedsEncodedWords(text))
        return FoldAscii(text, used);
    static const std::string prefix = "=?utf-8?B?";
    static const std::string suffix = "?=";
    const std::size_t overhead = prefix.size() + suffix.size();
    std::string out;
    std::size_t lineUsed = used;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!out.empty()) {
            // Each further word goes on its own line, whose leading blank uses 1 character.
            // Readers drop the white space between neighbouring encoded words, so it adds nothing
            // to the text.
            out += "\r\n ";
            lineUsed = 1;
        }
        // After "Subject: " (9 characters) and with 12 for prefix and suffix, 55 are left: 13
        // groups of 4, so 39 bytes. A continuation line has 63 left, so 45 bytes. On a nearly full
        // line the fallback of 4 still allows one group.
        const std::size_t room = kEncodedLineLimit > lineUsed + overhead + 4
                                     ? kEncodedLineLimit - lineUsed - overhead
                                     : 4;
        const std::size_t maxBytes = std::max<std::size_t>(room / 4 * 3, 3);
        std::size_t end = i;
        while (end < text.size()) {
            const std::size_t n = Utf8CharLength(text, end);
            // The second condition accepts the first character even if it exceeds the limit, such
            // as one of 4 bytes where 3 fit. Without it the loop would make no progress.
            if (end + n - i > maxBytes && end > i)
                break;
            end += n;
        }
        // Each word is encoded on its own, with its own padding, so that it can be decoded without
        // its neighbours.
        out += prefix + Base64Encode(std::string_view(text).substr(i, end - i)) + suffix;
        i = end;
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for input shorter than 2 bytes.
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                                (static_cast<unsigned char>(data[i + 1]) << 8) |
                                static_cast<unsigned char>(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (i < data.size()) {
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string ContentTypeForFile(const std::string& fileName) {
    struct Entry {
        const char* Extension;
        const char* Type;
    };
    static const Entry table[] = {
        {"txt", "text/plain"},        {"log", "text/plain"},      {"csv", "text/csv"},
        {"htm", "text/html"},         {"html", "text/html"},      {"xml", "application/xml"},
        {"pdf", "application/pdf"},   {"zip", "application/zip"}, {"gz", "application/gzip"},
        {"json", "application/json"}, {"png", "image/png"},       {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"bmp", "image/bmp"},
        {"tif", "image/tiff"},        {"tiff", "image/tiff"},     {"rtf", "application/rtf"},
    };
    // Only the part after the last dot counts, so "a.tar.gz" is application/gzip. A name ending in
    // a dot has an empty extension and falls through to the default.
    const std::size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos)
        return "application/octet-stream";
    std::string extension = fileName.substr(dot + 1);
    extension = platform::AsciiLowerCopy(extension);
    for (const Entry& e : table)
        if (extension == e.Extension)
            return e.Type;
    return "application/octet-stream";
}

namespace {

// Everything of the message but the attachment's Base64 lines: the head up to
// them, and the tail after them (empty without an attachment).
bool LayOut(const TMailMessage& message, const std::string& fileName, bool withAttachment,
            std::string& head, std::string& tail, std::string& error) {
    std::string out;
    // The numbers 6, 4 and 9 are the lengths of "From: ", "To: " and "Subject: ", which already
    // stand on the line when folding begins.
    if (message.From)
        out += "From: " + MailboxText(*message.From, 6) + "\r\n";
    if (!message.To.empty())
        out += "To: " + MailboxListText(message.To, 4) + "\r\n";
    out += "Subject: " + EncodeHeaderText(message.Subject, 9) + "\r\n";
    if (!message.Date.empty())
        out += "Date: " + SingleLine(message.Date) + "\r\n";
    // The Message-ID takes the sender's domain; without a sender, or without an "@" in its
    // address, this name stands in.
    std::string domain = "localhost";
    if (message.From) {
        const std::size_t at = message.From->Address.find('@');
        if (at != std::string::npos)
            domain = message.From->Address.substr(at + 1);
    }
    const std::string idLocal =
        message.MessageIdLocal.empty() ? RandomHex(16) : SingleLine(message.MessageIdLocal);
    out += "Message-ID: <" + idLocal + "@" + domain + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    // Folding keeps every header line short; what it cannot fold (an address
    // or a word of that length) is refused rather than sent broken.
    for (std::size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        if (end - start > kLongestLine) {
            error = "The mail was not sent: its header \"" + out.substr(start, 40) +
                    "...\" would be longer than " + std::to_string(kLongestLine) +
                    " characters on one line.";
            return false;
        }

    const std::string body = NormalizeLineEnds(message.BodyText);
    // Decided on the normalized text, since line lengths are only known once all line ends are CR
    // LF.
    const bool sevenBit = FitsSevenBit(body);
    const std::string textHeaders =
        std::string("Content-Type: text/plain; charset=utf-8\r\n") +
        "Content-Transfer-Encoding: " + (sevenBit ? "7bit" : "quoted-printable") + "\r\n";
    const std::string textBody = sevenBit ? body : QuotedPrintable(body);

    if (!withAttachment) {
        head = out + textHeaders + "\r\n" + textBody;
        tail.clear();
        return true;
    }

    std::string boundary = message.Boundary;
    // A given boundary that occurs in the text is replaced by a random one, as it would end the
    // part early. The attachment needs no such search: Base64 has no "-", and every boundary line
    // starts with two.
    while (boundary.empty() || textBody.find(boundary) != std::string::npos)
        boundary = "=_part_" + RandomHex(12);

    out += "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n\r\n";
    out += "This is a multi-part message in MIME format.\r\n";
    // The line break before a boundary belongs to the boundary, so the body's
    // own last line break needs one more.
    out += "--" + boundary + "\r\n" + textHeaders + "\r\n" + textBody;
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: " + ContentTypeForFile(fileName) + ";\r\n " +
           FileNameParameter("name", fileName) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment;\r\n " + FileNameParameter("filename", fileName) +
           "\r\n\r\n";
    head = std::move(out);
    // The closing boundary carries two more hyphens. Its leading CR LF belongs to the boundary,
    // like the one after the text part.
    tail = "\r\n--" + boundary + "--\r\n";
    return true;
}

std::string CannotRead(const std::string& path) {
    return "The attachment \"" + path + "\" cannot be read.";
}

} // namespace

bool BuildMailMessage(const TMailMessage& message, std::string& wire, std::string& error) {
    std::string attachment;
    std::string fileName;
    const bool withAttachment = !message.AttachmentPath.empty();
    if (withAttachment) {
        // Binary mode keeps the platform from translating line ends, which would alter the
        // attachment.
        std::ifstream in(platform::FsPath(message.AttachmentPath), std::ios::binary);
        if (!in) {
            error = CannotRead(message.AttachmentPath);
            return false;
        }
        attachment.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            error = CannotRead(message.AttachmentPath);
            return false;
        }
        // Only the last component of the path goes into the mail, not the sender's folders.
        fileName = platform::Utf8(platform::FsPath(message.AttachmentPath).filename());
    }
    std::string head;
    std::string tail;
    if (!LayOut(message, fileName, withAttachment, head, tail, error))
        return false;
    // wire is assigned only after everything that can report an error, so a false result leaves
    // the caller's string as it was.
    wire = std::move(head);
    if (withAttachment)
        wire += Base64Lines(attachment) + tail;
    return true;
}

bool TMailMessageSource::Open(const TMailMessage& message, std::string& error, std::size_t block) {
    // Until everything below has succeeded the source counts as finished, so Next after a failed
    // Open yields nothing.
    stage_ = Stage::Done;
    // A new stream closes the file of an earlier message and drops its end-of-file and error
    // flags, so one object can be opened repeatedly.
    file_ = std::ifstream();
    input_.clear();
    fileRead_ = 0;
    fileSize_ = 0;
    // Whole lines per block, so that a piece rarely leaves bytes behind.
    block_ = std::max<std::size_t>(block, 1);
    path_ = message.AttachmentPath;
    std::string fileName;
    const bool withAttachment = !path_.empty();
    if (withAttachment) {
        file_.open(platform::FsPath(path_), std::ios::binary);
        file_.seekg(0, std::ios::end);
        // The size is fixed here. Next holds the file to it, because the announced message length
        // depends on it.
        const std::streamoff end = file_ ? static_cast<std::streamoff>(file_.tellg()) : -1;
        file_.seekg(0, std::ios::beg);
        if (!file_ || end < 0) {
            error = CannotRead(path_);
            return false;
        }
        fileSize_ = static_cast<std::uint64_t>(end);
        fileName = platform::Utf8(platform::FsPath(path_).filename());
    }
    if (!LayOut(message, fileName, withAttachment, head_, tail_, error))
        return false;
    // Computed now because Next moves head_ and tail_ out. Without an attachment the middle term
    // and the tail are both 0.
    size_ = head_.size() + Base64LinesSize(fileSize_) + tail_.size();
    stage_ = Stage::Head;
    return true;
}

bool TMailMessageSource::Next(std::string& piece, std::string& error) {
    // Cleared first, so that false with an empty error can mean the regular end.
    error.clear();
    piece.clear();
    switch (stage_) {
    case Stage::Head:
        // Swapping hands over the text without a copy and leaves head_ empty, since piece was just
        // cleared.
        piece.swap(head_);
        stage_ = path_.empty() ? Stage::Done : Stage::Attachment;
        return true;
    case Stage::Attachment: {
        // One byte more than the size announced shows a file that grew.
        const std::uint64_t wanted = std::min<std::uint64_t>(block_, fileSize_ - fileRead_ + 1);
        buffer_.resize(static_cast<std::size_t>(wanted));
        file_.read(buffer_.data(), static_cast<std::streamsize>(wanted));
        // A short read at the end of the file also sets the stream's fail flag, so the byte count
        // is used and only bad() counts as a read error.
        const auto got = static_cast<std::size_t>(file_.gcount());
        if (file_.bad()) {
            stage_ = Stage::Done;
            error = CannotRead(path_);
            return false;
        }
        fileRead_ += got;
        // As one byte more than the rest is asked for, the last read comes up short. For 100 bytes
        // in blocks of 57, the first read gets 57 of 57 and the second 43 of 44.
        const bool atEnd = got < wanted;
        // Too many bytes means the file grew, an early end that it shrank. Passing this check also
        // keeps fileRead_ at or below fileSize_, so the subtraction above cannot wrap around.
        if (fileRead_ > fileSize_ || (atEnd && fileRead_ != fileSize_)) {
            stage_ = Stage::Done;
            error = "The attachment \"" + path_ + "\" changed while the mail was being sent.";
            return false;
        }
        input_.append(buffer_, 0, got);
        // Only whole lines now; the rest waits for the next block or the end.
        const std::size_t whole =
            atEnd ? input_.size() : input_.size() / kBase64LineInput * kBase64LineInput;
        // With 100 bytes waiting, 57 are encoded and 43 stay; only the final piece takes a partial
        // line and may carry padding. A piece can be empty while Next returns true, for instance
        // for an empty file, so callers must not take that for the end.
        piece = Base64Lines(std::string_view(input_).substr(0, whole));
        // Only after the encoding, which reads from input_ through a view.
        input_.erase(0, whole);
        if (atEnd) {
            file_.close();
            stage_ = Stage::Tail;
        }
        return true;
    }
    case Stage::Tail:
        piece.swap(tail_);
        stage_ = Stage::Done;
        return true;
    case Stage::Done:
        break;
    }
    return false;
}
