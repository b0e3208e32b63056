#include "receiver/mail/Mime.h"
#include "receiver/mail/Hex.h"
#include "receiver/mail/Utf8.h"

#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace {

std::string Lower(std::string_view text) { return platform::AsciiLowerCopy(std::string(text)); }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && Lower(a) == Lower(b);
}

void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Every attachment passes through here whole: a table and one pass into a
// buffer of the largest possible size.
bool DecodeBase64(std::string_view text, std::string& out, std::uint64_t limit) {
    // 0-63 a digit's value, 64 padding, 65 a blank to pass over, 255 anything else.
    static const std::array<unsigned char, 256> kTable = [] {
        std::array<unsigned char, 256> table{};
        table.fill(255);
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (unsigned char i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(digits[i])] = i;
        table['='] = 64;
        for (unsigned char blank : {'\r', '\n', ' ', '\t'})
            table[blank] = 65;
        return table;
    }();
    out.resize(text.size() / 4 * 3 + 3);
    char* const begin = out.data();
    char* o = begin;
    unsigned buffer = 0;
    int bits = 0;
    int padding = 0;
    bool valid = true;
    for (unsigned char c : text) {
        const unsigned char value = kTable[c];
        if (value < 64) {
            if (padding > 0) {
                valid = false; // data after the padding
                break;
            }
            buffer = (buffer << 6) | value;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                *o++ = static_cast<char>((buffer >> bits) & 0xFF);
            }
        } else if (value == 64) {
            ++padding;
        } else if (value != 65) {
            valid = false;
            break;
        }
    }
    // The size tells the caller whether the part was too large.
    out.resize(static_cast<std::size_t>(o - begin));
    if (!valid || out.size() > limit)
        return false;
    // Whatever is left must be the zero fill of a correctly padded tail.
    if (padding > 2 || (buffer & ((1u << bits) - 1)) != 0)
        return false;
    return bits == 0 ? padding == 0 : (bits == 4 ? padding == 2 : (bits == 2 && padding == 1));
}

bool DecodeQuotedPrintable(std::string_view text, std::string& out, bool underscoreIsSpace) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_' && underscoreIsSpace) {
            out += ' ';
        } else if (c == '=') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                i += 1; // soft line break
            } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
                i += 2;
            } else if (i + 2 < text.size() && HexDigitValue(static_cast<unsigned char>(text[i + 1])) >= 0 &&
                       HexDigitValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
                out += static_cast<char>(HexDigitValue(static_cast<unsigned char>(text[i + 1])) * 16 + HexDigitValue(static_cast<unsigned char>(text[i + 2])));
                i += 2;
            } else {
                // Trailing blanks after a soft break are allowed; anything
                // else after "=" is not quoted-printable.
                std::size_t k = i + 1;
                while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
                    ++k;
                if (k < text.size() && (text[k] == '\n' || text[k] == '\r')) {
                    i = text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n' ? k + 1 : k;
                    continue;
                }
                if (k == text.size() && k > i + 1)
                    break;
                return false;
            }
        } else {
            out += c;
        }
    }
    return true;
}

struct Entity {
    std::vector<MimeHeader> Headers;
    std::string_view Body;
};

struct Walk {
    const ReceiverLimits& Limits;
    ParsedMail& Mail;
    Refusal& Out;
    int Fields = 0;
    int Parts = 0;
};

// Splits header block from body and unfolds the fields.
bool ReadEntity(std::string_view text, Walk& walk, Entity& entity) {
    std::size_t position = 0;
    std::size_t headerBytes = 0;
    while (true) {
        if (position >= text.size()) {
            entity.Body = {};
            return true; // headers only, no body
        }
        std::size_t end = text.find('\n', position);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(position, (end == std::string_view::npos ? text.size() : end) - position);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        headerBytes += next - position;
        if (headerBytes > walk.Limits.HeaderBlockBytes)
            return Refuse(walk.Out, "header-too-large",
                          "a header block is longer than " +
                              std::to_string(walk.Limits.HeaderBlockBytes) + " bytes");
        position = next;
        if (line.empty()) {
            entity.Body = text.substr(position);
            return true;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (entity.Headers.empty())
                return Refuse(walk.Out, "mime-malformed", "a header begins with a continuation line");
            entity.Headers.back().Value += ' ';
            entity.Headers.back().Value += Trim(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return Refuse(walk.Out, "mime-malformed", "a header line has no field name");
        for (char c : line.substr(0, colon))
            if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127)
                return Refuse(walk.Out, "mime-malformed", "a header field name holds a blank or control character");
        if (++walk.Fields > walk.Limits.HeaderFields)
            return Refuse(walk.Out, "too-many-header-fields",
                          "more than " + std::to_string(walk.Limits.HeaderFields) + " header fields");
        entity.Headers.push_back({std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
    }
}

std::string FindHeader(const std::vector<MimeHeader>& headers, std::string_view name) {
    for (const auto& header : headers)
        if (EqualNoCase(header.Name, name))
            return header.Value;
    return {};
}

// "type/subtype; a=b; c*=utf-8''x" into the lower-case value and its
// parameters, RFC 2231 continuations and charsets resolved.
bool ParseStructured(std::string_view value, std::string& main,
                     std::map<std::string, std::string>& parameters) {
    std::size_t position = value.find(';');
    main = Lower(Trim(value.substr(0, position)));
    std::map<std::string, std::map<int, std::pair<std::string, bool>>> pieces;
    while (position != std::string_view::npos && position < value.size()) {
        ++position;
        while (position < value.size() && std::isspace(static_cast<unsigned char>(value[position])))
            ++position;
        if (position >= value.size())
            break;
        const std::size_t equals = value.find('=', position);
        if (equals == std::string_view::npos)
            return false;
        std::string name = Lower(Trim(value.substr(position, equals - position)));
        position = equals + 1;
        while (position < value.size() && (value[position] == ' ' || value[position] == '\t'))
            ++position;
        std::string text;
        if (position < value.size() && value[position] == '"') {
            ++position;
            bool closed = false;
            while (position < value.size()) {
                const char c = value[position++];
                if (c == '\\' && position < value.size()) {
                    text += value[position++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    text += c;
                }
            }
            if (!closed)
                return false;
            position = value.find(';', position);
        } else {
            const std::size_t end = value.find(';', position);
            text = std::string(Trim(value.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position)));
            position = end;
        }
        bool extended = false;
        if (!name.empty() && name.back() == '*') {
            extended = true;
            name.pop_back();
        }
        int index = -1;
        const std::size_t star = name.find('*');
        if (star != std::string::npos) {
            const std::string number = name.substr(star + 1);
            if (number.empty() || number.size() > 3 ||
                !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            index = std::stoi(number);
            name.resize(star);
        }
        pieces[name][index] = {text, extended};
    }
    for (auto& [name, parts] : pieces) {
        std::string charset;
        std::string joined;
        bool first = true;
        for (auto& [index, piece] : parts) {
            std::string text = piece.first;
            if (piece.second) {
                if (first) {
                    // charset'language'value
                    const std::size_t q1 = text.find('\'');
                    const std::size_t q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
                    if (q2 == std::string::npos)
                        return false;
                    charset = Lower(text.substr(0, q1));
                    text = text.substr(q2 + 1);
                }
                std::string decoded;
                for (std::size_t i = 0; i < text.size(); ++i) {
                    if (text[i] == '%') {
                        if (i + 2 >= text.size() + 0 || HexDigitValue(static_cast<unsigned char>(text[i + 1])) < 0 || HexDigitValue(static_cast<unsigned char>(text[i + 2])) < 0)
                            return false;
                        decoded += static_cast<char>(HexDigitValue(static_cast<unsigned char>(text[i + 1])) * 16 + HexDigitValue(static_cast<unsigned char>(text[i + 2])));
                        i += 2;
                    } else {
                        decoded += text[i];
                    }
                }
                text = decoded;
            }
            joined += text;
            first = false;
        }
        if (!charset.empty()) {
            std::string utf8;
            if (!CharsetToUtf8(charset, joined, utf8))
                return false;
            joined = utf8;
        }
        parameters[name] = joined;
    }
    return true;
}

bool WalkEntity(std::string_view text, int depth, Walk& walk);

bool WalkMultipart(const Entity& entity, const std::string& boundary, int depth, Walk& walk) {
    if (boundary.empty() || boundary.size() > 70)
        return Refuse(walk.Out, "mime-malformed", "a multipart without a usable boundary");
    const std::string delimiter = "--" + boundary;
    std::string_view body = entity.Body;
    std::size_t position = 0;
    std::size_t partStart = std::string_view::npos;
    bool closed = false;
    while (position < body.size()) {
        const std::size_t end = body.find('\n', position);
        const std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
        std::string_view line = body.substr(position, (end == std::string_view::npos ? body.size() : end) - position);
        line = Trim(line);
        const bool isDelimiter = line.substr(0, delimiter.size()) == delimiter &&
                                 (line.size() == delimiter.size() ||
                                  (line.size() == delimiter.size() + 2 && line.substr(delimiter.size()) == "--"));
        if (isDelimiter) {
            if (partStart != std::string_view::npos) {
                // The line break before the delimiter belongs to it.
                std::size_t partEnd = position;
                if (partEnd > partStart && body[partEnd - 1] == '\n')
                    --partEnd;
                if (partEnd > partStart && body[partEnd - 1] == '\r')
                    --partEnd;
                if (!WalkEntity(body.substr(partStart, partEnd - partStart), depth + 1, walk))
                    return false;
            }
            if (line.size() == delimiter.size() + 2) {
                closed = true;
                break;
            }
            partStart = next;
        }
        position = next;
    }
    if (!closed)
        return Refuse(walk.Out, "mime-malformed", "a multipart has no closing boundary");
    return true;
}

bool WalkEntity(std::string_view text, int depth, Walk& walk) {
    if (depth > walk.Limits.MimeDepth)
        return Refuse(walk.Out, "mime-too-deep",
                      "parts nested deeper than " + std::to_string(walk.Limits.MimeDepth));
    if (++walk.Parts > walk.Limits.MimeParts)
        return Refuse(walk.Out, "too-many-parts",
                      "more than " + std::to_string(walk.Limits.MimeParts) + " MIME parts");
    Entity entity;
    if (!ReadEntity(text, walk, entity))
        return false;
    if (depth == 0)
        walk.Mail.Headers = entity.Headers;

    std::string type;
    std::map<std::string, std::string> typeParameters;
    const std::string typeHeader = FindHeader(entity.Headers, "Content-Type");
    if (typeHeader.empty()) {
        type = "text/plain";
    } else if (!ParseStructured(typeHeader, type, typeParameters) || type.find('/') == std::string::npos) {
        return Refuse(walk.Out, "mime-malformed", "a Content-Type that cannot be read");
    }
    if (type.rfind("multipart/", 0) == 0)
        return WalkMultipart(entity, typeParameters["boundary"], depth, walk);

    std::string encoding = Lower(Trim(FindHeader(entity.Headers, "Content-Transfer-Encoding")));
    if (type == "message/rfc822" && (encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary"))
        return WalkEntity(entity.Body, depth + 1, walk);

    MimeLeaf leaf;
    leaf.MediaType = type;
    leaf.Depth = depth;
    leaf.Charset = Lower(typeParameters["charset"]);
    std::string disposition;
    std::map<std::string, std::string> dispositionParameters;
    const std::string dispositionHeader = FindHeader(entity.Headers, "Content-Disposition");
    if (!dispositionHeader.empty() && !ParseStructured(dispositionHeader, disposition, dispositionParameters))
        return Refuse(walk.Out, "mime-malformed", "a Content-Disposition that cannot be read");
    leaf.FileName = dispositionParameters.count("filename") ? dispositionParameters["filename"]
                                                            : typeParameters["name"];
    leaf.FileName = DecodeEncodedWords(leaf.FileName);

    if (encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary") {
        leaf.Body = std::string(entity.Body);
    } else if (encoding == "base64") {
        if (!DecodeBase64(entity.Body, leaf.Body, walk.Limits.AttachmentBytes))
            return leaf.Body.size() > walk.Limits.AttachmentBytes
                       ? Refuse(walk.Out, "attachment-too-large",
                                "a part is larger than " + std::to_string(walk.Limits.AttachmentBytes) + " bytes")
                       : Refuse(walk.Out, "mime-malformed", "a base64 part that is not valid base64");
    } else if (encoding == "quoted-printable") {
        if (!DecodeQuotedPrintable(entity.Body, leaf.Body, false))
            return Refuse(walk.Out, "mime-malformed", "a quoted-printable part that is not valid");
    } else {
        return Refuse(walk.Out, "mime-malformed", "an unknown transfer encoding \"" + encoding + "\"");
    }
    if (leaf.Body.size() > walk.Limits.AttachmentBytes)
        return Refuse(walk.Out, "attachment-too-large",
                      "a part is larger than " + std::to_string(walk.Limits.AttachmentBytes) + " bytes");
    walk.Mail.Leaves.push_back(std::move(leaf));
    return true;
}

} // namespace

std::string ParsedMail::Header(std::string_view name) const {
    return FindHeader(Headers, name);
}

bool CharsetToUtf8(std::string_view charset, std::string_view text, std::string& utf8) {
    const std::string name = Lower(charset);
    if (name == "utf-8" || name == "utf8" || name == "us-ascii" || name.empty()) {
        if (!IsValidUtf8(text))
            return false;
        if (name == "us-ascii" &&
            std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return false;
        utf8 = std::string(text);
        return true;
    }
    if (name == "iso-8859-1" || name == "latin1" || name == "iso-8859-15" || name == "windows-1252") {
        utf8.clear();
        for (char c : text)
            AppendUtf8(utf8, static_cast<unsigned char>(c));
        return true;
    }
    return false;
}

std::string DecodeEncodedWords(std::string_view text) {
    std::string out;
    std::size_t position = 0;
    bool lastWasWord = false;
    while (position < text.size()) {
        const std::size_t start = text.find("=?", position);
        if (start == std::string_view::npos) {
            out += text.substr(position);
            break;
        }
        // =?charset?enc?data?=
        const std::size_t q1 = text.find('?', start + 2);
        const std::size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
        const std::size_t end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
        std::string decoded;
        bool ok = end != std::string_view::npos && q2 == q1 + 2;
        if (ok) {
            const std::string charset = Lower(text.substr(start + 2, q1 - start - 2));
            const char kind = platform::AsciiUpper(text[q1 + 1]);
            const std::string_view data = text.substr(q2 + 1, end - q2 - 1);
            std::string raw;
            if (kind == 'B')
                ok = DecodeBase64(data, raw, data.size());
            else if (kind == 'Q')
                ok = DecodeQuotedPrintable(data, raw, true);
            else
                ok = false;
            ok = ok && CharsetToUtf8(charset, raw, decoded);
        }
        if (!ok) {
            out += text.substr(position, start + 2 - position);
            position = start + 2;
            lastWasWord = false;
            continue;
        }
        // Blanks between two encoded words are dropped.
        std::string_view between = text.substr(position, start - position);
        if (!(lastWasWord && Trim(between).empty()))
            out += between;
        out += decoded;
        position = end + 2;
        lastWasWord = true;
    }
    return out;
}

bool ParseMail(std::string_view raw, const ReceiverLimits& limits, ParsedMail& mail,
               Refusal& refusal) {
    mail = ParsedMail{};
    if (raw.size() > limits.MailBytes)
        return Refuse(refusal, "mail-too-large",
                      "the mail is larger than " + std::to_string(limits.MailBytes) + " bytes");
    Walk walk{limits, mail, refusal};
    return WalkEntity(raw, 0, walk);
}
