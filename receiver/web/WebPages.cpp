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

std::string Html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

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
    const std::int64_t pages = std::max<std::int64_t>(1, (total + static_cast<std::int64_t>(kRowsPerPage) - 1) /
                                                             static_cast<std::int64_t>(kRowsPerPage));
    page = std::clamp<std::int64_t>(page, 1, pages);
    std::vector<Poco::Int64> ids, received, sizes;
    std::vector<std::string> sources, keys, reasons, details;
    std::vector<int> filed;
    index.Session() << index.Sql("SELECT t.id, t.received, t.raw_size, s.name, t.source_key, t.reason, t.detail, " +
                                 std::string(Index::kFiled) + " FROM transmissions t JOIN sources s ON s.id = t.source_id" +
                                 " WHERE t.status = 'rejected' ORDER BY t.received DESC, t.id DESC LIMIT ? OFFSET ?"),
        into(ids), into(received), into(sizes), into(sources), into(keys), into(reasons), into(details), into(filed),
        bind(static_cast<Poco::Int64>(kRowsPerPage)),
        bind(static_cast<Poco::Int64>((page - 1) * static_cast<std::int64_t>(kRowsPerPage))), Poco::Data::Keywords::now;
    std::string body = "<h1>Rejected mails (" + std::to_string(total) + ")</h1>";
    auto pagerLink = [&](std::int64_t p) { return Link("/rejected", {{"page", p > 1 ? std::to_string(p) : ""}}); };
    body += Pager(page, pages, pagerLink);
    body += "<table id=\"rejected\"><thead><tr><th>Received (UTC)</th><th>Reason</th><th>Detail</th><th>Source</th>"
            "<th class=\"n\">Size</th><th></th></tr></thead><tbody>";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string id = std::to_string(ids[i]);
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

std::string MessagePage(const std::string& title, const std::string& text, const PageContext* context) {
    return Frame(title, "<h1>" + Html(title) + "</h1><p>" + Html(text) + "</p>", context);
}

namespace {

struct FiledRow {
    std::string StoredPath;
    std::string Serial;
    std::int64_t Received = 0;
};

bool FindFiled(Index& index, std::int64_t id, const std::string& status, FiledRow& row) {
    std::vector<std::string> folders, rests, serials, raws;
    std::vector<Poco::Int64> received;
    index.Session() << index.Sql("SELECT " + std::string(Index::kStoredPathColumns) + " FROM transmissions t" +
                                 Index::kStoredPathJoin + Index::kSerialJoin + " WHERE t.id = ? AND t.status = ?"),
        into(folders), into(rests), into(received), into(serials), into(raws), bind(static_cast<Poco::Int64>(id)),
        bind(status), Poco::Data::Keywords::now;
    if (folders.empty())
        return false;
    row = {Index::StoredPath(folders[0], rests[0], received[0], serials[0], raws[0]), serials[0], received[0]};
    return !row.StoredPath.empty();
}

} // namespace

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

Download FindRejectedMail(Index& index, const Store& store, std::int64_t id) {
    Download d;
    FiledRow row;
    if (!FindFiled(index, id, "rejected", row) || !StorePath(store, row.StoredPath, d.Path))
        return d;
    d.Found = true;
    d.FileName = "rejected_" + UtcStamp(row.Received) + "_" + std::to_string(id) + ".eml";
    // Never shown by the browser: a mail may hold anything.
    d.ContentType = "application/octet-stream";
    return d;
}
