/*
 * Builds a snapshot of all watched machines, shares it between threads and renders the overview
 * from it. BuildOverview reads the index once for rows and sparklines; OverviewCache::Get hands
 * out the same immutable snapshot until it is too old or Invalidate has raised the generation.
 * OverviewPage needs no index: it works out states for the time of the request, then filters,
 * sorts and cuts out one page of pointers into the snapshot. In the cache, mutex_ guards the
 * snapshot and the generation and is held briefly, while building_ is held through a whole build
 * so that only one runs at a time.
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

// The overview: every machine with its state, filtered, searched, sorted
// and paged, over a shared snapshot of the machine list.

WatchState OverviewRow::StateAt(std::int64_t now) const {
    // The leading :: is needed: inside the member, the plain name finds the member itself, which
    // takes one argument.
    return ::StateAt(now, LastReceived, Period, Grace, PausedUntil);
}

// WatchMachines decides which machines are listed and in what order; the machines table only adds
// the id, CTP type, client version and last size. A machine missing from that table keeps the
// defaults of these fields, and the pages take an id that is not above 0 as never having
// transmitted.
std::shared_ptr<const OverviewSnapshot> BuildOverview(Index& index, std::int64_t now, const WatchDefaults& defaults) {
    auto snapshot = std::make_shared<OverviewSnapshot>();
    snapshot->Built = now;
    std::vector<Poco::Int64> ids, lastSizes;
    std::vector<std::string> serials, ctpTypes, versions;
    index.Session() << "SELECT m.id, m.serial, m.ctp_type, m.client_version, m.last_size FROM machines m",
        into(ids), into(serials), into(ctpTypes), into(versions), into(lastSizes), Poco::Data::Keywords::now;
    // Two lookups into different lists: extra leads from a serial to its position in the vectors
    // just read, byId from a machine's id to its position in Rows.
    std::unordered_map<std::string, std::size_t> extra;
    std::unordered_map<std::int64_t, std::size_t> byId;
    for (std::size_t i = 0; i < serials.size(); ++i)
        extra.emplace(serials[i], i);
    for (WatchedMachine& m : WatchMachines(index, now, defaults)) {
        OverviewRow row;
        row.Serial = std::move(m.Serial);
        row.Customer = std::move(m.Customer);
        row.Line = std::move(m.Line);
        row.LastReceived = m.LastReceived;
        row.Period = m.Period;
        row.Grace = m.Grace;
        row.PausedUntil = m.PausedUntil;
        const auto it = extra.find(row.Serial);
        if (it != extra.end()) {
            row.MachineId = ids[it->second];
            row.CtpType = ctpTypes[it->second];
            row.ClientVersion = versions[it->second];
            row.LastSize = lastSizes[it->second];
        }
        // The row's position is the size of Rows before it is added. This must come before the
        // push_back below, which moves the serial out of row.
        snapshot->BySerial.emplace(row.Serial, snapshot->Rows.size());
        if (row.MachineId > 0)
            byId[row.MachineId] = snapshot->Rows.size();
        // Only neighbours are compared, so each customer is listed once only as long as the rows
        // arrive grouped by customer: A, A, B gives A, B, but A, B, A would give A twice.
        if (snapshot->Customers.empty() || snapshot->Customers.back() != row.Customer)
            snapshot->Customers.push_back(row.Customer);
        snapshot->Rows.push_back(std::move(row));
    }
    // The sparklines: read once per snapshot, not once per page.
    const std::int64_t sparkStart = (now / kDay - 29) * kDay;
    std::vector<Poco::Int64> machineIds, received, sizes;
    // SQLite machine by machine through its index on (machine, time),
    // PostgreSQL through its block-range index on the time.
    index.Session() << index.Sql("SELECT t.machine_id, t.received, t.zip_size FROM machines m"
                                 " JOIN transmissions t ON t.machine_id = m.id"
                                 " WHERE t.received >= ? AND t.status = 'accepted'"),
        into(machineIds), into(received), into(sizes), bind(static_cast<Poco::Int64>(sparkStart)),
        Poco::Data::Keywords::now;
    for (std::size_t i = 0; i < machineIds.size(); ++i) {
        const auto it = byId.find(machineIds[i]);
        // sparkStart is a whole multiple of kDay. With now in day 20000 it is the start of day
        // 19971, so a mail of that day gets 0 and one of today 29.
        const std::int64_t day = (received[i] - sparkStart) / kDay;
        // The upper bound matters: a mail received after the day of now would get 30 and write
        // past the thirty days. An id can be missing from byId when its machine was added between
        // the queries. Several mails of one day add up.
        if (it != byId.end() && day >= 0 && day < 30)
            snapshot->Rows[it->second].Days[static_cast<std::size_t>(day)] += sizes[i];
    }
    return snapshot;
}

// Returns a snapshot that its caller may keep for as long as it likes: a newer one replaces the
// cache's pointer, not the object. The index is read without mutex_ held, so a slow build does not
// block threads that can be served from the cache.
std::shared_ptr<const OverviewSnapshot> OverviewCache::Get(Index& index, std::int64_t now) {
    // Call this only with mutex_ held. A snapshot built later than now, as after the clock was set
    // back, is not fresh; otherwise its negative age would keep it in use until the clock caught
    // up.
    auto fresh = [&] {
        return snapshot_ && snapshot_->Generation == generation_ && now >= snapshot_->Built &&
               now - snapshot_->Built < maxAge_;
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fresh())
            return snapshot_;
    }
    // Trying instead of waiting lets the threads that find a build under way go on with the aged
    // snapshot.
    std::unique_lock<std::mutex> build(building_, std::try_to_lock);
    if (!build.owns_lock()) {
        // Another thread builds: an aged list serves meanwhile, one made
        // before a change of the settings does not.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (snapshot_ && snapshot_->Generation == generation_)
                return snapshot_;
        }
        // There is no snapshot yet, or the settings have changed since it was made, so this thread
        // has to wait for the build.
        build.lock();
    }
    std::uint64_t generation;
    {
        // Looks again, because the build this thread waited for may have just stored a fresh
        // snapshot. The generation is copied before the index is read: if it is 4 here and
        // Invalidate makes it 5 during the build, the result is marked 4 and the next call builds
        // again.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fresh())
            return snapshot_;
        generation = generation_;
    }
    auto built = BuildOverview(index, now, defaults_);
    // The cast is allowed because BuildOverview made the object non-const, and no other thread can
    // see it before it is stored below.
    std::const_pointer_cast<OverviewSnapshot>(built)->Generation = generation;
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = built;
    return built;
}

// Does not wait for a running build or drop the snapshot; the raised number alone makes both
// outdated. Call it after the new settings are written: called before, a build could read the old
// settings under the new number.
void OverviewCache::Invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
}

std::string OverviewPage(const OverviewSnapshot& snapshot, const OverviewQuery& query, const PageContext& context) {
    const std::int64_t now = context.Now;
    std::map<std::string, int> counts;
    std::vector<const OverviewRow*> rows;
    // Runs parallel to snapshot.Rows, so each state is worked out once and then used for counting,
    // filtering, sorting and display.
    std::vector<WatchState> states(snapshot.Rows.size());
    const std::string search = Lower(query.Search);
    for (std::size_t i = 0; i < snapshot.Rows.size(); ++i) {
        const OverviewRow& row = snapshot.Rows[i];
        states[i] = row.StateAt(now);
        // Counted before the filters, so the numbers at the top cover all machines whatever the
        // list shows.
        ++counts[WatchStateName(states[i])];
        if (!query.Customer.empty() && row.Customer != query.Customer)
            continue;
        if (!query.State.empty() && query.State != WatchStateName(states[i]))
            continue;
        // Matches a part of the serial, customer or line; both sides go through Lower, so case
        // does not matter.
        if (!search.empty() && Lower(row.Serial).find(search) == std::string::npos &&
            Lower(row.Customer).find(search) == std::string::npos && Lower(row.Line).find(search) == std::string::npos)
            continue;
        rows.push_back(&row);
    }
    // Finds the index of a row by its distance from the start of Rows. It works only for pointers
    // into the snapshot, not for a copy of a row.
    auto stateOf = [&](const OverviewRow* row) { return states[static_cast<std::size_t>(row - snapshot.Rows.data())]; };
    std::function<bool(const OverviewRow*, const OverviewRow*)> less;
    const std::string& sort = query.Sort;
    if (sort == "line")
        less = [](auto a, auto b) { return a->Line < b->Line; };
    else if (sort == "serial")
        less = [](auto a, auto b) { return a->Serial < b->Serial; };
    else if (sort == "ctp")
        less = [](auto a, auto b) { return a->CtpType < b->CtpType; };
    else if (sort == "version")
        less = [](auto a, auto b) { return a->ClientVersion < b->ClientVersion; };
    else if (sort == "age") // the oldest last transmission first, never heard before all
        less = [](auto a, auto b) { return a->LastReceived < b->LastReceived; };
    else if (sort == "size")
        less = [](auto a, auto b) { return a->LastSize < b->LastSize; };
    else if (sort == "state")
        less = [&](auto a, auto b) { return Severity(stateOf(a)) < Severity(stateOf(b)); };
    else
        less = [](auto a, auto b) { return a->Customer < b->Customer; };
    // The snapshot is in customer and serial order already.
    if (sort != "customer" || query.Descending)
        std::stable_sort(rows.begin(), rows.end(), [&](const OverviewRow* a, const OverviewRow* b) {
            // Descending turns round the comparison of the sort key only; equal keys fall through
            // to the serial, ascending in both directions. Simply negating less would claim for
            // equal rows that each comes before the other, which the sort does not allow.
            if (less(a, b))
                return !query.Descending;
            if (less(b, a))
                return query.Descending;
            return a->Serial < b->Serial;
        });

    const std::int64_t pages = std::max<std::int64_t>(1, static_cast<std::int64_t>((rows.size() + kRowsPerPage - 1) / kRowsPerPage));
    const std::int64_t page = std::clamp<std::int64_t>(query.Page, 1, pages);
    // With 120 rows at 50 a page, page 3 runs from 100 to min(120, 150) = 120. With no rows the
    // page is 1 and both ends are 0, so the table stays empty.
    const std::size_t from = static_cast<std::size_t>(page - 1) * kRowsPerPage;
    const std::size_t to = std::min(rows.size(), from + kRowsPerPage);

    auto link = [&](std::int64_t toPage, const std::string& sortBy, bool descending, const std::string& state,
                    const std::string& customer) {
        // Each link carries the whole query, search included, so that changing one thing keeps the
        // rest. Customer order and page 1 are passed as empty values.
        return Link("/", {{"customer", customer},
                          {"state", state},
                          {"q", query.Search},
                          {"sort", sortBy == "customer" ? "" : sortBy},
                          {"dir", descending ? "desc" : ""},
                          {"page", toPage > 1 ? std::to_string(toPage) : ""}});
    };
    std::string body = "<h1>Machines</h1><div class=\"counts\" id=\"counts\">";
    body += "<a href=\"/\">all <b id=\"count-all\">" + std::to_string(snapshot.Rows.size()) + "</b></a>";
    for (WatchState state : kStates) {
        const std::string name = WatchStateName(state);
        // A change of state goes back to page 1, as the filtered list may be shorter. A state that
        // no machine has gets its 0 from counts[name], which adds the missing entry.
        body += "<a class=\"" + name + "\" href=\"" + link(1, query.Sort, query.Descending, name, query.Customer) +
                "\">" + WatchStateText(state) + " <b id=\"count-" + name + "\">" + std::to_string(counts[name]) +
                "</b></a>";
    }
    body += "</div>";

    body += "<form class=\"filter\" method=\"get\" action=\"/\"><label>Customer<select name=\"customer\">"
            "<option value=\"\">all</option>";
    for (const std::string& customer : snapshot.Customers)
        body += "<option value=\"" + HtmlValue(customer) + "\"" + (customer == query.Customer ? " selected" : "") + ">" +
                Html(customer) + "</option>";
    body += "</select></label><label>State<select name=\"state\"><option value=\"\">all</option>";
    for (WatchState state : kStates)
        body += std::string("<option value=\"") + WatchStateName(state) + "\"" +
                (query.State == WatchStateName(state) ? " selected" : "") + ">" + WatchStateText(state) + "</option>";
    body += "</select></label><label>Serial or name<input type=\"search\" name=\"q\" value=\"" + HtmlValue(query.Search) +
            "\"></label>";
    // A GET form replaces the address's query with its own fields, so the sort and direction would
    // be lost without these hidden ones. The page is left out on purpose: a new filter starts at
    // the first.
    if (query.Sort != "customer")
        body += "<input type=\"hidden\" name=\"sort\" value=\"" + Html(query.Sort) + "\">";
    if (query.Descending)
        body += "<input type=\"hidden\" name=\"dir\" value=\"desc\">";
    body += "<button type=\"submit\">Show</button></form>";

    // The list is shared for a few seconds: say how fresh it is.
    body += "<p id=\"shown\">" + std::to_string(rows.size()) + " machine(s) <span id=\"built\">(as of " +
            Time(snapshot.Built) + " UTC)</span></p>";
    auto pagerLink = [&](std::int64_t p) { return link(p, query.Sort, query.Descending, query.State, query.Customer); };
    body += Pager(page, pages, pagerLink);
    body += "<table id=\"machines\"><thead><tr>";
    // The keys must match the names tested in the choice of less above; one unknown there would
    // sort by customer.
    const std::pair<const char*, const char*> columns[] = {
        {"state", "State"},        {"customer", "Customer"}, {"line", "Line"},
        {"serial", "Serial"},      {"ctp", "CTP type"},      {"version", "Client version"},
        {"age", "Last transmission"}, {"size", "Last size"}};
    for (const auto& [key, title] : columns) {
        const bool current = query.Sort == key;
        // A click on the current column turns its direction round, and any other column starts
        // ascending.
        const bool descending = current ? !query.Descending : false;
        body += std::string("<th") + (std::string(key) == "size" ? " class=\"n\"" : "") + "><a data-sort=\"" + key +
                "\" href=\"" + link(1, key, descending, query.State, query.Customer) + "\">" + title +
                (current ? (query.Descending ? " &darr;" : " &uarr;") : "") + "</a></th>";
    }
    body += "<th>30 days</th></tr></thead><tbody>";
    for (std::size_t i = from; i < to; ++i) {
        // Must stay a reference: stateOf below takes its address and needs it to point into the
        // snapshot.
        const OverviewRow& row = *rows[i];
        const WatchState state = stateOf(&row);
        const std::string name = WatchStateName(state);
        // A machine that has not transmitted shows "never" for its age and leaves size and
        // sparkline empty, rather than showing zeros that look measured.
        body += "<tr data-serial=\"" + HtmlValue(row.Serial) + "\" data-state=\"" + name + "\"><td>" + Badge(state) +
                "</td><td class=\"customer\">" + Html(row.Customer) + "</td><td>" + Html(row.Line) +
                "</td><td class=\"serial\"><a href=\"" + Link("/machine", {{"serial", row.Serial}}) + "\">" +
                Html(row.Serial) + "</a></td><td>" + Html(row.CtpType) + "</td><td>" + Html(row.ClientVersion) +
                "</td><td class=\"age " + name + "\">" +
                (row.LastReceived > 0 ? AgeText(now - row.LastReceived) + " ago" : std::string("never")) +
                "</td><td class=\"n\">" + (row.MachineId > 0 ? Size(row.LastSize) : std::string()) + "</td><td>" +
                (row.MachineId > 0 ? Sparkline(row.Days) : std::string()) + "</td></tr>";
    }
    body += "</tbody></table>";
    body += Pager(page, pages, pagerLink);
    return Frame("Machines", body, &context);
}
