/*
 * Renders the list of rejected mails, the login page and plain message pages, and looks up the
 * stored files offered for download. It also holds the escaping that the page builders rely on:
 * Html for text to be read, HtmlValue for form values and UrlValue for query values. A page is
 * built as a string from index rows and handed to Frame. A download goes from an id through
 * FindFiled to a stored path, which StorePath must accept before the result is marked as found.
 */
#include "receiver/web/WebPages.h"

#include "receiver/mail/Limits.h"
#include "receiver/mail/ZipCheck.h"
#include "receiver/store/Index.h"
#include "receiver/store/Store.h"
#include "receiver/watch/Watch.h"
#include "receiver/web/PageParts.h"

#include <Poco/Data/Statement.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

using namespace Poco::Data::Keywords;
using namespace webpage;

namespace {

// Characters that change how the text around them reads without showing
// themselves: bidi embeddings, overrides and isolates, zero-width and
// other format characters, C0 and C1 controls.
bool Deceives(std::uint32_t c) {
    // The first range includes tab and line feed, so a line break in shown text appears as
    // "<U+000A>".
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The code point of the UTF-8 sequence at text[at], with its length; length
// 0 when the bytes there are no valid UTF-8 (overlong, a surrogate, beyond
// U+10FFFF, cut short).
std::uint32_t NextCodePoint(std::string_view text, std::size_t at, std::size_t& length) {
    // The caller must pass a position inside the text. For the bytes E2 82 AC the lead gives 2,
    // the next byte 0x82 and the last 0x20AC.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Length stays 0 until the sequence has passed every check. Callers must test it and not the
    // result, because U+0000 is a valid character with value 0.
    length = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    std::size_t size;
    std::uint32_t c;
    // C0 and C1 could only begin overlong two-byte forms, and leads above F4 lie beyond U+10FFFF,
    // so neither is accepted.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    // Tested before the loop, which would otherwise read past the end of a sequence cut short.
    if (at + size > text.size())
        return 0;
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Catches what the lead byte cannot show: E0 80 80 decodes to 0, overlong for three bytes, and
    // ED A0 80 to the surrogate D800.
    if ((size == 3 && c < 0x800) || (size == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    length = size;
    return c;
}

// The digits are a minimum: with 4, 0xAD gives "00AD" while 0xE0001 keeps all five.
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// visible: deceiving characters become readable text ("<U+202E>"), bytes
// that are no UTF-8 "<0xFF>"; otherwise character references that give the
// exact value back when a form is sent.
std::string Escape(std::string_view text, bool visible) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const std::uint32_t c = NextCodePoint(text, at, length);
        if (length == 0) {
            out += visible ? "&lt;0x" + Hex(static_cast<unsigned char>(text[at]), 2) + "&gt;" : "&#xFFFD;";
            // Only one byte is skipped after a bad one, so a valid character right behind it is
            // still read.
            ++at;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            if (!Deceives(c))
                out.append(text.substr(at, length));
            else if (visible)
                out += "&lt;U+" + Hex(c, 4) + "&gt;";
            else
                out += "&#x" + Hex(c, 4) + ";";
        }
        at += length;
    }
    return out;
}

} // namespace

std::string Html(std::string_view text) {
    return Escape(text, true);
}

std::string HtmlValue(std::string_view text) {
    return Escape(text, false);
}

// Works byte by byte, so a space becomes "%20" and a two-byte character two escapes. The unsigned
// type keeps c >> 4 within 0 to 15, the range of the digit table.
std::string UrlValue(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string RejectedPage(Index& index, std::int64_t page, const PageContext& context) {
    Poco::Int64 total = 0;
    index.Session() << "SELECT COUNT(*) FROM transmissions WHERE status = 'rejected'", into(total),
        Poco::Data::Keywords::now;
    // Rounds up, and an empty list still has one page: with 50 rows to a page, 101 mails would
    // make (101 + 49) / 50 = 3.
    const std::int64_t pages = std::max<std::int64_t>(1, (total + static_cast<std::int64_t>(kRowsPerPage) - 1) /
                                                             static_cast<std::int64_t>(kRowsPerPage));
    // A page number out of range shows the nearest page, and the offset below can't become
    // negative.
    page = std::clamp<std::int64_t>(page, 1, pages);
    std::vector<Poco::Int64> ids, received, sizes;
    std::vector<std::string> sources, keys, reasons, details;
    std::vector<int> filed;
    // The id breaks ties between mails received in the same second, so that rows keep their order
    // from page to page. The targets that follow are filled by position and must match the column
    // order.
    index.Session() << index.Sql("SELECT t.id, t.received, t.raw_size, s.name, t.source_key, t.reason, t.detail, " +
                                 std::string(Index::kFiled) + " FROM transmissions t JOIN sources s ON s.id = t.source_id" +
                                 " WHERE t.status = 'rejected' ORDER BY t.received DESC, t.id DESC LIMIT ? OFFSET ?"),
        into(ids), into(received), into(sizes), into(sources), into(keys), into(reasons), into(details), into(filed),
        bind(static_cast<Poco::Int64>(kRowsPerPage)),
        bind(static_cast<Poco::Int64>((page - 1) * static_cast<std::int64_t>(kRowsPerPage))), Poco::Data::Keywords::now;
    std::string body = "<h1>Rejected mails (" + std::to_string(total) + ")</h1>";
    // The first page passes an empty value, which Link drops, so its address is plain "/rejected"
    // and the second is "/rejected?page=2".
    auto pagerLink = [&](std::int64_t p) { return Link("/rejected", {{"page", p > 1 ? std::to_string(p) : ""}}); };
    body += Pager(page, pages, pagerLink);
    body += "<table id=\"rejected\"><thead><tr><th>Received (UTC)</th><th>Reason</th><th>Detail</th><th>Source</th>"
            "<th class=\"n\">Size</th><th></th></tr></thead><tbody>";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string id = std::to_string(ids[i]);
        // Reason, detail, source and key are text from the index and are escaped; the other cells
        // are formatted from numbers. The link appears only where the filed column is not zero.
        body += "<tr data-id=\"" + id + "\"><td>" + Time(received[i]) + "</td><td class=\"reason\">" + Html(reasons[i]) +
                "</td><td class=\"detail\">" + Html(details[i]) + "</td><td>" +
                Html(sources[i] + (keys[i].empty() ? "" : "#" + keys[i])) + "</td><td class=\"n\">" + Size(sizes[i]) +
                "</td><td>" +
                (!filed[i] ? std::string() : "<a class=\"download\" href=\"/rejected/" + id + "/mail\">mail</a>") +
                "</td></tr>";
    }
    body += "</tbody></table>";
    body += Pager(page, pages, pagerLink);
    return Frame("Rejected mails", body, &context);
}

// The csrf value goes into a hidden field and is for the caller to supply, as there is no session
// yet; for the same reason Frame gets no context.
std::string LoginPage(const std::string& csrf, const std::string& message) {
    std::string body = "<form class=\"login\" method=\"post\" action=\"/login\"><h1>statusReceiver</h1>";
    if (!message.empty())
        body += "<p class=\"msg err\" id=\"message\">" + Html(message) + "</p>";
    body += "<input type=\"hidden\" name=\"csrf\" value=\"" + Html(csrf) +
            "\"><label>User<input name=\"user\" autocomplete=\"username\" required autofocus></label>"
            "<label>Password<input type=\"password\" name=\"password\" autocomplete=\"current-password\" required>"
            "</label><button type=\"submit\">Log in</button></form>";
    return Frame("Log in", body, nullptr);
}

// Takes plain text, not markup: both title and text are escaped here.
std::string MessagePage(const std::string& title, const std::string& text, const PageContext* context) {
    return Frame(title, "<h1>" + Html(title) + "</h1><p>" + Html(text) + "</p>", context);
}

namespace {

// FindFiled fills this by position, so the order of the fields matters.
struct FiledRow {
    std::string StoredPath;
    std::string Serial;
    std::int64_t Received = 0;
};

// The status is part of the condition, so the id of an accepted transmission finds nothing when a
// rejected one is asked for, and the other way round.
bool FindFiled(Index& index, std::int64_t id, const std::string& status, FiledRow& row) {
    std::vector<std::string> folders, rests, serials, raws;
    std::vector<Poco::Int64> received;
    // The five targets must follow the order of the columns in Index::kStoredPathColumns.
    index.Session() << index.Sql("SELECT " + std::string(Index::kStoredPathColumns) + " FROM transmissions t" +
                                 Index::kStoredPathJoin + Index::kSerialJoin + " WHERE t.id = ? AND t.status = ?"),
        into(folders), into(rests), into(received), into(serials), into(raws), bind(static_cast<Poco::Int64>(id)),
        bind(status), Poco::Data::Keywords::now;
    if (folders.empty())
        return false;
    row = {Index::StoredPath(folders[0], rests[0], received[0], serials[0], raws[0]), serials[0], received[0]};
    // A row without a stored path counts as not found, so callers never pass on an empty path.
    return !row.StoredPath.empty();
}

} // namespace

// An unknown id, another status and a path StorePath refuses all end in the same early return,
// before any field but Path could be set.
Download FindArchive(Index& index, const Store& store, std::int64_t id) {
    Download d;
    FiledRow row;
    if (!FindFiled(index, id, "accepted", row) || !StorePath(store, row.StoredPath, d.Path))
        return d;
    d.Found = true;
    // Each part reduced on its own, so that the cut at 64 characters never
    // takes the extension.
    d.FileName = SafePathPart(row.Serial).substr(0, 32) + "_" + UtcStamp(row.Received) + "_" + std::to_string(id) + ".zip";
    d.ContentType = "application/zip";
    return d;
}

// Same path as FindArchive, but with the status "rejected".
Download FindRejectedMail(Index& index, const Store& store, std::int64_t id) {
    Download d;
    FiledRow row;
    if (!FindFiled(index, id, "rejected", row) || !StorePath(store, row.StoredPath, d.Path))
        return d;
    d.Found = true;
    // Built only from the time and the id, so nothing the mail says gets into the file name.
    d.FileName = "rejected_" + UtcStamp(row.Received) + "_" + std::to_string(id) + ".eml";
    // Never shown by the browser: a mail may hold anything.
    d.ContentType = "application/octet-stream";
    return d;
}
