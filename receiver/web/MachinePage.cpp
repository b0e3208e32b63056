/*
 * Tells whether a serial is known and builds the HTML page of one machine. The machine's own facts
 * come from the shared snapshot, while its transmissions, the changes of its PC and the archive to
 * list are read from the index as the page is built, so the two can be slightly apart in time. The
 * page grows as one string from top to bottom. A machine without an id ends after the watch
 * settings; for the others the chosen page of transmissions also decides which archive is listed
 * when the query names none.
 */
#include "receiver/web/WebPages.h"

#include "receiver/mail/Limits.h"
#include "receiver/mail/ZipCheck.h"
#include "receiver/store/Index.h"
#include "receiver/store/Store.h"
#include "receiver/watch/Watch.h"
#include "receiver/web/ArchiveEntries.h"
#include "receiver/web/PageParts.h"

#include <Poco/Data/Statement.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

using namespace Poco::Data::Keywords;
using namespace webpage;

// One machine: its settings of the watch, its sizes over time, its
// transmissions and the entries of one of their archives.

bool MachineKnown(Index& index, const std::string& serial) {
    // COUNT(*) gives one row even when nothing matches, so both numbers are set by their query.
    // The second table is asked only when the first has no such serial: a machine registered by
    // import counts as known before it has transmitted.
    Poco::Int64 heard = 0, registered = 0;
    index.Session() << index.Sql("SELECT COUNT(*) FROM machines WHERE serial = ?"), into(heard), bind(serial),
        Poco::Data::Keywords::now;
    if (heard > 0)
        return true;
    index.Session() << index.Sql("SELECT COUNT(*) FROM registered_machines WHERE serial = ?"), into(registered),
        bind(serial), Poco::Data::Keywords::now;
    return registered > 0;
}

// Returns an empty string when the serial is not in the snapshot, which the caller must tell apart
// from a page. The snapshot may be older than the index: a machine that has transmitted for the
// first time since it was built still shows here as registered by import.
std::string MachinePage(Index& index, const Store& store, const OverviewSnapshot& snapshot, const MachineQuery& query,
                        const PageContext& context) {
    const auto found = snapshot.BySerial.find(query.Serial);
    if (found == snapshot.BySerial.end())
        return "";
    const OverviewRow& row = snapshot.Rows[found->second];
    // The state and the ages below are worked out for the time of this request, not for the time
    // the snapshot was built, so they move on while one snapshot serves several requests.
    const std::int64_t now = context.Now;
    const WatchState state = row.StateAt(now);
    std::string body = "<h1>Machine <span id=\"serial\">" + Html(row.Serial) + "</span> " + Badge(state) + "</h1>";
    body += "<dl><dt>Customer</dt><dd id=\"customer\">" + Html(row.Customer) + "</dd><dt>Line</dt><dd>" +
            Html(row.Line) + "</dd><dt>CTP type</dt><dd>" + Html(row.CtpType) + "</dd><dt>Client version</dt><dd>" +
            Html(row.ClientVersion) + "</dd><dt>Last transmission</dt><dd class=\"" + WatchStateName(state) + "\">" +
            (row.LastReceived > 0 ? Time(row.LastReceived) + " UTC (" + AgeText(now - row.LastReceived) + " ago)"
                                  : std::string("never")) +
            "</dd></dl>";

    // The watch settings, changed through the same code as watch-set.
    body += "<h2>Watch</h2>";
    if (!query.Message.empty())
        body += std::string("<p class=\"msg") + (query.MessageIsError ? " err" : "") + "\" id=\"message\">" +
                Html(query.Message) + "</p>";
    // A pause that has run out is still in the row, so it is shown only while its end lies ahead.
    body += "<p>Period " + AgeText(row.Period) + ", grace " + AgeText(row.Grace) +
            (row.PausedUntil > now ? ", paused until " + Time(row.PausedUntil) + " UTC" : std::string()) + ".</p>";
    // The id is above 0 only if the machines table had this serial when the snapshot was built.
    // The form carries the serial and the csrf value as hidden fields, since its post has no other
    // link to this page.
    if (row.MachineId > 0)
        body += "<form method=\"post\" action=\"/machine/watch\" class=\"filter\" id=\"watch-form\">"
                "<input type=\"hidden\" name=\"csrf\" value=\"" + Html(context.Csrf) + "\">"
                "<input type=\"hidden\" name=\"serial\" value=\"" + HtmlValue(row.Serial) + "\">"
                "<label>Period<input name=\"period\" placeholder=\"24h, 7d or default\" size=\"12\"></label>"
                "<label>Grace<input name=\"grace\" placeholder=\"24h, 7d or default\" size=\"12\"></label>"
                "<label>Pause until<input name=\"pause_until\" placeholder=\"2027-01-07 or none\" size=\"14\"></label>"
                "<button type=\"submit\">Change</button></form>";
    else
        body += "<p>Registered by import; the settings can be changed once it has transmitted.</p>";
    // Everything below is looked up for a machine with an id, so a machine that has none ends here
    // with its facts and the watch settings.
    if (row.MachineId == 0)
        return Frame("Machine " + row.Serial, body, &context);

    // The chart over every accepted transmission.
    std::vector<Poco::Int64> times, sizes;
    // Both columns fill in step: times[i] and sizes[i] belong to one transmission. The id settles
    // the order of mails received at the same second.
    index.Session() << index.Sql("SELECT received, zip_size FROM transmissions WHERE machine_id = ? AND status = 'accepted'"
                                 " ORDER BY received, id"),
        into(times), into(sizes), bind(static_cast<Poco::Int64>(row.MachineId)), Poco::Data::Keywords::now;
    // Poco::Int64 need not be the same type as std::int64_t, and a vector of one does not convert
    // to a vector of the other, so the values are copied element by element.
    body += "<h2>Archive size</h2>" +
            SizeChart(std::vector<std::int64_t>(times.begin(), times.end()),
                      std::vector<std::int64_t>(sizes.begin(), sizes.end()));

    // Its transmissions, newest first.
    Poco::Int64 total = 0;
    // Accepted mails carry the machine, the others of its serial (duplicates) do not.
    index.Session() << index.Sql("SELECT COUNT(*) FROM transmissions WHERE machine_id = ?"
                                 " OR (machine_id IS NULL AND serial = ?)"),
        into(total), bind(static_cast<Poco::Int64>(row.MachineId)), bind(row.Serial), Poco::Data::Keywords::now;
    // Rounds up: at 50 rows a page, 101 transmissions give (101 + 49) / 50 = 3 pages. None at all
    // would give 0, which is raised to 1 so that the clamp below has a valid range.
    const std::int64_t pages = std::max<std::int64_t>(1, (total + static_cast<std::int64_t>(kRowsPerPage) - 1) /
                                                             static_cast<std::int64_t>(kRowsPerPage));
    // A page number past the end shows the last page, and one below 1 the first, so the OFFSET
    // below cannot be negative.
    const std::int64_t page = std::clamp<std::int64_t>(query.Page, 1, pages);
    std::vector<Poco::Int64> ids, received, zipSizes, rawSizes, entries;
    std::vector<std::string> statuses, reasons;
    std::vector<int> filed;
    // The condition must stay the same as in the count above, or the pager and the rows disagree.
    // The id as second sort key gives mails of the same time a fixed order, without which a row
    // could show on two pages or on none. The binds follow the question marks: machine, serial,
    // limit, offset.
    index.Session() << index.Sql("SELECT t.id, t.received, t.zip_size, t.raw_size, t.entries, t.status, t.reason, " +
                                 std::string(Index::kFiled) + " FROM transmissions t WHERE t.machine_id = ? OR (t.machine_id IS NULL AND t.serial = ?)"
                                 " ORDER BY t.received DESC, t.id DESC LIMIT ? OFFSET ?"),
        into(ids), into(received), into(zipSizes), into(rawSizes), into(entries), into(statuses), into(reasons),
        into(filed), bind(static_cast<Poco::Int64>(row.MachineId)), bind(row.Serial), bind(static_cast<Poco::Int64>(kRowsPerPage)),
        bind(static_cast<Poco::Int64>((page - 1) * static_cast<std::int64_t>(kRowsPerPage))), Poco::Data::Keywords::now;
    // 0 means that no transmission was chosen. The rows are newest first, so the loop stops at the
    // newest accepted one of the page shown, not of the whole list. If that page has none, listed
    // stays 0 and the section of entries is left out.
    std::int64_t listed = query.Transmission;
    if (listed == 0)
        for (std::size_t i = 0; i < ids.size() && listed == 0; ++i)
            if (statuses[i] == "accepted")
                listed = ids[i];

    body += "<h2>Transmissions (" + std::to_string(total) + ")</h2>";
    auto pagerLink = [&](std::int64_t p) {
        return Link("/machine", {{"serial", row.Serial}, {"page", p > 1 ? std::to_string(p) : ""}});
    };
    body += Pager(page, pages, pagerLink);
    body += "<table id=\"transmissions\"><thead><tr><th>Received (UTC)</th><th>Status</th><th class=\"n\">Archive</th>"
            "<th class=\"n\">Mail</th><th class=\"n\">Entries</th><th></th></tr></thead><tbody>";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string id = std::to_string(ids[i]);
        // The archive's size and number of entries are shown for accepted mails only; the mail's
        // own size is shown for all.
        const bool accepted = statuses[i] == "accepted";
        body += "<tr data-id=\"" + id + "\"><td>" + Time(received[i]) + "</td><td>" + Html(statuses[i]) +
                (reasons[i].empty() ? "" : " (" + Html(reasons[i]) + ")") + "</td><td class=\"n\">" +
                (accepted ? Size(zipSizes[i]) : "") + "</td><td class=\"n\">" + Size(rawSizes[i]) +
                "</td><td class=\"n\">" + (accepted ? std::to_string(entries[i]) : "") + "</td><td>";
        // An accepted mail gets its links only if the kFiled column is set for it. The entries
        // link keeps the page number, so the list stays where it was when the archive's entries
        // open below it.
        if (accepted && filed[i])
            body += "<a class=\"download\" href=\"/archive/" + id + "\">download</a> &middot; <a href=\"" +
                    Link("/machine", {{"serial", row.Serial}, {"t", id}, {"page", page > 1 ? std::to_string(page) : ""}}) +
                    "#entries\">entries</a>";
        body += "</td></tr>";
    }
    body += "</tbody></table>";
    body += Pager(page, pages, pagerLink);

    // What the PC changed.
    const auto changes = index.InfoChangesOf(row.Serial);
    body += "<h2>Changes of the PC</h2>";
    if (changes.empty()) {
        body += "<p>None.</p>";
    } else {
        body += "<table id=\"changes\"><thead><tr><th>When (UTC)</th><th>What</th><th>Before</th><th>After</th></tr>"
                "</thead><tbody>";
        // Two field names get a readable form, and the others appear as they are stored.
        for (const InfoChangeRow& c : changes)
            body += "<tr><td>" + Time(c.Changed) + "</td><td>" +
                    Html(c.Field == "disk_serial" ? "disk serial" : c.Field == "teamviewer_id" ? "TeamViewer ID" : c.Field) +
                    "</td><td>" + Html(c.OldValue) + "</td><td>" + Html(c.NewValue) + "</td></tr>";
        body += "</tbody></table>";
    }

    // The entries of one archive, from its central directory.
    if (listed > 0) {
        std::vector<std::string> folders, rests, serials, raws;
        std::vector<Poco::Int64> arrivals, machineIds;
        // The id may come from the query, so the row is read again here rather than taken from the
        // list above: it can lie on another page, belong to another machine or not exist.
        index.Session() << index.Sql("SELECT " + std::string(Index::kStoredPathColumns) +
                                     ", t.machine_id FROM transmissions t" + Index::kStoredPathJoin +
                                     Index::kSerialJoin + " WHERE t.id = ? AND t.status = 'accepted'"),
            into(folders), into(rests), into(arrivals), into(serials), into(raws), into(machineIds),
            bind(static_cast<Poco::Int64>(listed)), Poco::Data::Keywords::now;
        body += "<h2 id=\"entries\">Entries of the archive of transmission " + std::to_string(listed) + "</h2>";
        std::string path;
        // The emptiness test must come first, as front() on an empty vector is undefined. The
        // comparison keeps the page of one machine from listing the archive of another.
        if (folders.empty() || machineIds.front() != row.MachineId) {
            body += "<p>No such archive of this machine.</p>";
        } else if (!StorePath(store, Index::StoredPath(folders[0], rests[0], arrivals[0], serials[0], raws[0]), path)) {
            body += "<p>The archive is not in the store.</p>";
        } else {
            std::vector<ZipEntryFacts> list;
            // Counts the archive's entries and hides the outer total, which counts transmissions.
            std::uint64_t total = 0;
            std::string why;
            if (!ListArchiveEntries(path, kMaxListedEntries, list, total, why)) {
                body += "<p class=\"msg err\">The archive cannot be read: " + Html(why) + ".</p>";
            } else {
                body += "<table id=\"entry-list\"><thead><tr><th>Name</th><th class=\"n\">Size</th>"
                        "<th class=\"n\">Packed</th></tr></thead><tbody>";
                for (const ZipEntryFacts& entry : list)
                    body += "<tr><td class=\"entry\">" + Html(entry.Name) + "</td><td class=\"n\">" +
                            Size(static_cast<std::int64_t>(entry.Size)) + "</td><td class=\"n\">" +
                            Size(static_cast<std::int64_t>(entry.CompressedSize)) + "</td></tr>";
                body += "</tbody></table>";
                // The list is cut at a limit while total is not: 700 entries with 500 listed give
                // "and 200 more". The test also keeps the unsigned subtraction from wrapping.
                if (total > list.size())
                    body += "<p>and " + std::to_string(total - list.size()) + " more.</p>";
            }
        }
    }
    return Frame("Machine " + row.Serial, body, &context);
}
