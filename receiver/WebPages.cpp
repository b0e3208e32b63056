/*
 * Builds the HTML of the web interface as plain strings and finds the stored files behind its
 * download links. BuildOverview reads the index into an OverviewSnapshot, OverviewCache shares
 * that snapshot between threads, and OverviewPage and MachinePage render from it. Transmissions,
 * PC changes and rejected mails are queried afresh for each page. Text from the index or the
 * request goes through Html or Link before Frame wraps the finished body, because Frame inserts
 * the body as it stands. Paths named by the index go through StorePath before an archive is read
 * or a Download is handed out.
 */
#include "receiver/WebPages.h"

#include "receiver/Index.h"
#include "receiver/Limits.h"
#include "receiver/Store.h"
#include "receiver/Watch.h"
#include "receiver/ZipCheck.h"

#include <Poco/Data/Statement.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

using namespace Poco::Data::Keywords;

namespace {

constexpr std::int64_t kDay = 86400;
// Limits only the rows written to the page. The archive is still checked as a whole, and
// MachinePage prints how many entries were left out.
constexpr std::size_t kMaxListedEntries = 2000;

// The classes from .up to .never_heard are matched by the text of WatchStateName, which Badge and
// the tables write as class names. A state name without a rule here is shown without its colour.
const char* kStyle =
    "body{font-family:system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}"
    "header{background:#1f3a5f;color:#fff;padding:.5em 1em;display:flex;gap:1.5em;align-items:center}"
    "header a{color:#fff;text-decoration:none;font-weight:600}header form{margin-left:auto}"
    "header .who{opacity:.8}main{padding:1em}h1{font-size:1.3em;margin:.2em 0 .6em}"
    "h2{font-size:1.1em;margin:1.4em 0 .5em}"
    "table{border-collapse:collapse;background:#fff;font-size:.9em}"
    "th,td{padding:.25em .6em;border-bottom:1px solid #e2e5ea;text-align:left;white-space:nowrap}"
    "th a{color:inherit}td.n,th.n{text-align:right}"
    ".up{color:#16794c}.late{color:#b8860b}.silent{color:#c0262d;font-weight:600}"
    ".paused{color:#6b7280}.never_heard{color:#7c3aed}"
    ".badge{display:inline-block;padding:.1em .5em;border-radius:.8em;background:#fff;border:1px solid currentColor}"
    ".counts{display:flex;gap:1em;margin-bottom:1em}.counts a{text-decoration:none}"
    "form.filter{margin-bottom:1em;display:flex;gap:.6em;align-items:end;flex-wrap:wrap}"
    "label{display:flex;flex-direction:column;font-size:.85em}"
    "input,select,button{font:inherit;padding:.2em .4em}"
    ".msg{padding:.5em;background:#e6f4ea;border:1px solid #16794c}.err{background:#fdecea;border-color:#c0262d}"
    ".pager{margin:.8em 0;display:flex;gap:1em}dl{display:grid;grid-template-columns:max-content auto;gap:.2em 1em}"
    "dt{font-weight:600}dd{margin:0}svg.chart{background:#fff;border:1px solid #e2e5ea}"
    ".login{max-width:22em;margin:4em auto;background:#fff;padding:1.5em;border:1px solid #e2e5ea}"
    ".login label{margin-bottom:.8em}";

// Escapes the title but not the body, so callers must have escaped every value inside the body
// already. A null context means nobody is logged in: the header is left out, since both the user
// name and the log-out form's token come from the context.
std::string Frame(const std::string& title, const std::string& body, const PageContext* context) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
                      Html(title) + " - statusReceiver</title><style>" + kStyle + "</style></head><body>";
    if (context) {
        // Logging out is a POST form and not a link, so that it can carry the session's csrf token
        // and is not triggered by merely fetching an address.
        out += "<header><a href=\"/\">Machines</a><a href=\"/rejected\">Rejected mails</a>"
               "<form method=\"post\" action=\"/logout\"><span class=\"who\">" +
               Html(context->User) + "</span> <input type=\"hidden\" name=\"csrf\" value=\"" + Html(context->Csrf) +
               "\"><button type=\"submit\">Log out</button></form></header>";
    }
    return out + "<main>" + body + "</main></body></html>\n";
}

// Units are steps of 1024, chosen by the exact byte count before rounding. 1536 gives "1.5 KB",
// and 1048575 is still below one MB, so it prints as "1024.0 KB". The longest possible 64-bit
// value fits the 32 characters.
std::string Size(std::int64_t bytes) {
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
    else if (bytes < 1024LL * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return text;
}

// One decimal is enough for chart coordinates and keeps the point lists short.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Cuts the date and the time of day out of the ISO text and drops what follows, so
// 2027-01-07T08:30:00Z becomes "2027-01-07 08:30:00". Callers that need the date alone take the
// first 10 characters of the result, which also works for "never".
std::string Time(std::int64_t t) {
    const std::string iso = IsoUtc(t);
    return iso.empty() ? "never" : iso.substr(0, 10) + " " + iso.substr(11, 8);
}

// The rank used when sorting by state: the lowest number is the most urgent, so the ascending
// order starts with the silent machines and ends with those that are up.
int Severity(WatchState state) {
    switch (state) {
    case WatchState::Silent: return 0;
    case WatchState::NeverHeard: return 1;
    case WatchState::Late: return 2;
    case WatchState::Paused: return 3;
    case WatchState::Up: return 4;
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when a new state is not handled.
    return 5;
}

// Fixes the order of the counters above the overview and of the choices in its state filter. A
// state missing here would still be counted but get neither.
const WatchState kStates[] = {WatchState::Up, WatchState::Late, WatchState::Silent, WatchState::Paused,
                              WatchState::NeverHeard};

// Changes only the ASCII letters. Bytes of multi-byte UTF-8 characters pass unchanged, so a search
// for an accented letter finds it only in the same case.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A line over daily totals of the last 30 days, in whole units of a larger
// view box (the page has hundreds of them: no floating-point formatting).
std::string Sparkline(const std::array<std::int64_t, 30>& days) {
    // Starting at 1 avoids a division by zero when all the days are empty; the line then runs flat
    // at y 58.
    std::int64_t top = 1;
    for (std::int64_t v : days)
        top = std::max(top, v);
    std::string points;
    // For 30 days the step is 290 / 29 = 10, so the points lie at 0, 10 and so on up to 290, the
    // full width of the view box.
    const std::int64_t step = days.size() > 1 ? 290 / static_cast<std::int64_t>(days.size() - 1) : 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i)
            points += ' ';
        // y grows downwards in SVG, so the value is subtracted from the base line at 58. With a
        // top of 400, a day of 100 gives 58 - 56 * 100 / 400 = 44, and the top day gives 2, which
        // leaves room for the width of the stroke.
        points += std::to_string(static_cast<std::int64_t>(i) * step);
        points += ',';
        points += std::to_string(58 - 56 * days[i] / top);
    }
    return "<svg class=\"spark\" width=\"90\" height=\"18\" viewBox=\"0 0 290 60\" preserveAspectRatio=\"none\""
           " role=\"img\" aria-label=\"size, last 30 days\"><polyline fill=\"none\" stroke=\"#1f3a5f\""
           " stroke-width=\"4\" points=\"" +
           points + "\"/></svg>";
}

// The sizes of accepted transmissions over time, with its axes.
std::string SizeChart(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& sizes) {
    // Expects both vectors to have the same length and the times in ascending order, because the
    // first and last element are taken as the ends of the time axis. MachinePage gets that order
    // from its query.
    const double width = 760, height = 220, left = 70, right = 10, top = 10, bottom = 30;
    std::string out = "<svg class=\"chart\" id=\"size-chart\" width=\"760\" height=\"220\" viewBox=\"0 0 760 220\""
                      " role=\"img\" aria-label=\"archive size over time\">";
    if (times.empty())
        return out + "<text x=\"280\" y=\"110\" fill=\"#6b7280\">no accepted transmission yet</text></svg>";
    const std::int64_t first = times.front(), last = times.back();
    std::int64_t maxSize = 1;
    for (std::int64_t s : sizes)
        maxSize = std::max(maxSize, s);
    // The 1 is only a placeholder for a single moment; x does not divide by it in that case.
    const double span = last > first ? static_cast<double>(last - first) : 1;
    // Spreads the times over the 680 units between the margins. If all transmissions share one
    // time there is no span to scale by, and the points go to the middle, at 70 + 680 / 2 = 410.
    auto x = [&](std::int64_t t) {
        return last > first ? left + (width - left - right) * static_cast<double>(t - first) / span
                            : left + (width - left - right) / 2;
    };
    // The largest size lands on the top margin at y 10 and zero on the axis at y 190; half the
    // largest size gives 10 + 180 * 0.5 = 100.
    auto y = [&](std::int64_t s) {
        return top + (height - top - bottom) * (1 - static_cast<double>(s) / static_cast<double>(maxSize));
    };
    // The numbers in these texts repeat the margins above (190 is height minus bottom, 750 is
    // width minus right), so a change of the constants has to be made here too.
    out += "<line x1=\"70\" y1=\"190\" x2=\"750\" y2=\"190\" stroke=\"#9aa3af\"/>"
           "<line x1=\"70\" y1=\"10\" x2=\"70\" y2=\"190\" stroke=\"#9aa3af\"/>";
    out += "<text x=\"64\" y=\"18\" text-anchor=\"end\" font-size=\"11\">" + Size(maxSize) + "</text>";
    out += "<text x=\"64\" y=\"190\" text-anchor=\"end\" font-size=\"11\">0</text>";
    out += "<text x=\"70\" y=\"206\" font-size=\"11\">" + Time(first).substr(0, 10) + "</text>";
    out += "<text x=\"750\" y=\"206\" text-anchor=\"end\" font-size=\"11\">" + Time(last).substr(0, 10) + "</text>";
    std::string points;
    for (std::size_t i = 0; i < times.size(); ++i)
        points += (i ? " " : "") + Number(x(times[i])) + "," + Number(y(sizes[i]));
    out += "<polyline fill=\"none\" stroke=\"#1f3a5f\" stroke-width=\"1.5\" points=\"" + points + "\"/>";
    // Each circle carries a tooltip with its time and size. Beyond 400 points they would crowd
    // each other and swell the page, so the line stands alone.
    if (times.size() <= 400)
        for (std::size_t i = 0; i < times.size(); ++i)
            out += "<circle class=\"point\" cx=\"" + Number(x(times[i])) + "\" cy=\"" + Number(y(sizes[i])) +
                   "\" r=\"2\" fill=\"#1f3a5f\"><title>" + Time(times[i]) + ": " + Size(sizes[i]) +
                   "</title></circle>";
    return out + "</svg>";
}

std::string Badge(WatchState state) {
    return "<span class=\"badge " + std::string(WatchStateName(state)) + "\">" + WatchStateText(state) + "</span>";
}

// Empty values are left out, and the question mark goes before the first parameter actually
// written: an empty customer with state late and page 2 gives /?state=late and then page=2. Values
// are percent-encoded here, but keys and path are not, so those must be plain text. The result is
// already escaped for an attribute; passing it through Html again would spoil its ampersands.
std::string Link(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out = path;
    char sep = '?';
    for (const auto& [key, value] : query) {
        if (value.empty())
            continue;
        out += sep + key + "=" + UrlValue(value);
        sep = '&';
    }
    return Html(out);
}

// The link function must return text ready for an href attribute, as Link does. A single page gets
// no pager at all, and the first and last page leave out the direction that leads nowhere.
std::string Pager(std::int64_t page, std::int64_t pages, const std::function<std::string(std::int64_t)>& link) {
    if (pages <= 1)
        return "";
    std::string out = "<div class=\"pager\">";
    if (page > 1)
        out += "<a rel=\"prev\" href=\"" + link(page - 1) + "\">&larr; previous</a>";
    out += "<span>page " + std::to_string(page) + " of " + std::to_string(pages) + "</span>";
    if (page < pages)
        out += "<a rel=\"next\" href=\"" + link(page + 1) + "\">next &rarr;</a>";
    return out + "</div>";
}

// A path the index names, if it lies inside the store: relative, no "..",
// and inside the store's root once links are resolved.
bool StorePath(const Store& store, const std::string& relative, std::string& path) {
    namespace fs = std::filesystem;
    // A backslash is a separator on some platforms and an ordinary character on others, and a zero
    // byte would end the path early in system calls, so both are refused before the path is taken
    // apart.
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos ||
        relative.find('\0') != std::string::npos)
        return false;
    for (const auto& part : fs::path(relative))
        if (part == "..")
            return false;
    // The overloads with an error code report a missing or unreadable path as an error instead of
    // throwing, so a file gone from the store simply yields false.
    std::error_code ec;
    const fs::path root = fs::canonical(store.Root(), ec);
    if (ec)
        return false;
    // canonical resolves symbolic links and fails if the file does not exist. The comparison below
    // therefore sees where the file really lies, not how the index spells it.
    const fs::path full = fs::canonical(root / relative, ec);
    if (ec || !fs::is_regular_file(full, ec))
        return false;
    // The slash at the end matters: without it a root of /data/store would also accept a file in
    // /data/store2. The output path is set only after this test, so on false the caller's string
    // is untouched.
    const std::string rootText = root.string() + "/";
    if (full.string().compare(0, rootText.size(), rootText) != 0)
        return false;
    path = full.string();
    return true;
}

} // namespace

// Escapes both kinds of quotes, so the result fits element text as well as quoted attributes.
// Apply it exactly once to a value: a second pass would turn the ampersand of each entity into
// another entity, which the reader would then see.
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

// Leaves letters, digits and the four marks - . _ ~ as they are and writes every other byte as a
// percent sign and two hex digits. A space becomes %20, and a UTF-8 character becomes one such
// group per byte. The loop variable is unsigned so that the shift gives an index from 0 to 15 for
// bytes above 127 too.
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

// The state is worked out from the stored times whenever it is asked for and not kept in the row,
// so a snapshot that is a little old still shows a machine turning late at the right moment. The
// leading :: is needed because this method hides the free function of the same name.
WatchState OverviewRow::StateAt(std::int64_t now) const {
    return ::StateAt(now, LastReceived, Period, Grace, PausedUntil);
}

// Joins in memory what the watch knows of the machines with the details from the machines table,
// first by serial, then by id for the daily totals. The parameter now hides Poco's keyword of that
// name, which is why the statements here spell the keyword out in full.
std::shared_ptr<const OverviewSnapshot> BuildOverview(Index& index, std::int64_t now, const WatchDefaults& defaults) {
    auto snapshot = std::make_shared<OverviewSnapshot>();
    snapshot->Built = now;
    std::vector<Poco::Int64> ids, lastSizes;
    std::vector<std::string> serials, ctpTypes, versions;
    index.Session() << "SELECT m.id, m.serial, m.ctp_type, m.client_version, m.last_size FROM machines m",
        into(ids), into(serials), into(ctpTypes), into(versions), into(lastSizes), Poco::Data::Keywords::now;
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
        // A machine known only from an import has no row in the machines table. It keeps the
        // defaults of OverviewRow, and the pages recognise it by a MachineId of 0.
        const auto it = extra.find(row.Serial);
        if (it != extra.end()) {
            row.MachineId = ids[it->second];
            row.CtpType = ctpTypes[it->second];
            row.ClientVersion = versions[it->second];
            row.LastSize = lastSizes[it->second];
        }
        // The current size of Rows is the position this row is about to take, so both lookups must
        // be filled before the push_back. They also need the row's serial and id before the row is
        // moved away.
        snapshot->BySerial.emplace(row.Serial, snapshot->Rows.size());
        if (row.MachineId > 0)
            byId[row.MachineId] = snapshot->Rows.size();
        // Compares only with the customer added last, so the list is free of duplicates only as
        // long as WatchMachines delivers the rows grouped by customer.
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
    // Slot 0 begins at midnight UTC 29 days ago and slot 29 is today. A transmission 90000 seconds
    // after sparkStart falls into slot 90000 / 86400 = 1. Times beyond today, as after a clock was
    // set back, would give a slot of 30 or more and are skipped, as are machines that have no row
    // in the snapshot.
    for (std::size_t i = 0; i < machineIds.size(); ++i) {
        const auto it = byId.find(machineIds[i]);
        const std::int64_t day = (received[i] - sparkStart) / kDay;
        if (it != byId.end() && day >= 0 && day < 30)
            snapshot->Rows[it->second].Days[static_cast<std::size_t>(day)] += sizes[i];
    }
    return snapshot;
}

// Two locks share the work: mutex_ guards snapshot_ and generation_ and is held only briefly,
// while building_ lets one thread at a time run the slow queries. building_ is never waited for
// while mutex_ is held, and that order must stay, or two threads could block each other.
std::shared_ptr<const OverviewSnapshot> OverviewCache::Get(Index& index, std::int64_t now) {
    // Call only with mutex_ held. The snapshot must be of the current generation and younger than
    // maxAge_: with a maxAge_ of 60, one built at 1000 serves up to 1059. A build time later than
    // now means the clock went back, and the snapshot counts as stale instead of lasting until the
    // clock catches up.
    auto fresh = [&] {
        return snapshot_ && snapshot_->Generation == generation_ && now >= snapshot_->Built &&
               now - snapshot_->Built < maxAge_;
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fresh())
            return snapshot_;
    }
    // Trying the lock, not waiting for it, tells whether a build is already running, so most
    // callers need not wait for the database.
    std::unique_lock<std::mutex> build(building_, std::try_to_lock);
    if (!build.owns_lock()) {
        // Another thread builds: an aged list serves meanwhile, one made
        // before a change of the settings does not.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (snapshot_ && snapshot_->Generation == generation_)
                return snapshot_;
        }
        // Waits only when there is nothing usable to show: no snapshot yet, or one from before the
        // last Invalidate.
        build.lock();
    }
    // Checks again, because the thread that held building_ may just have stored a fresh snapshot;
    // without this each waiting thread would run the same queries in turn. The generation is noted
    // before the build starts, so if Invalidate is called during the build, the result carries the
    // old number and the next Get builds anew.
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fresh())
            return snapshot_;
        generation = generation_;
    }
    // Runs without mutex_, so other threads can still be served the previous snapshot. If it
    // throws, building_ is released and the previous snapshot stays in place.
    auto built = BuildOverview(index, now, defaults_);
    // Writing through the cast is allowed because BuildOverview created the object as non-const,
    // and no other thread can see it before it is stored below.
    std::const_pointer_cast<OverviewSnapshot>(built)->Generation = generation;
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the pointer only. A page still rendering from the previous snapshot keeps it alive
    // through its own shared pointer.
    snapshot_ = built;
    return built;
}

// Only raises the number, so a caller never waits for a running build. The stored snapshot stays
// but no longer matches, and the next Get must replace it.
void OverviewCache::Invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
}

std::string OverviewPage(const OverviewSnapshot& snapshot, const OverviewQuery& query, const PageContext& context) {
    const std::int64_t now = context.Now;
    std::map<std::string, int> counts;
    std::vector<const OverviewRow*> rows;
    // Each state is computed once for one moment, so counters, filter, sorting and display agree
    // with each other, and a machine cannot change its rank in the middle of the sort.
    std::vector<WatchState> states(snapshot.Rows.size());
    const std::string search = Lower(query.Search);
    for (std::size_t i = 0; i < snapshot.Rows.size(); ++i) {
        const OverviewRow& row = snapshot.Rows[i];
        states[i] = row.StateAt(now);
        // Counted before the filters below skip a row, so the counters show the whole fleet
        // whatever is being filtered.
        ++counts[WatchStateName(states[i])];
        if (!query.Customer.empty() && row.Customer != query.Customer)
            continue;
        if (!query.State.empty() && query.State != WatchStateName(states[i]))
            continue;
        if (!search.empty() && Lower(row.Serial).find(search) == std::string::npos &&
            Lower(row.Customer).find(search) == std::string::npos && Lower(row.Line).find(search) == std::string::npos)
            continue;
        rows.push_back(&row);
    }
    // The pointers in rows point into snapshot.Rows, so their distance from its start is the index
    // into states. It works only for rows of this snapshot, not for copies.
    auto stateOf = [&](const OverviewRow* row) { return states[static_cast<std::size_t>(row - snapshot.Rows.data())]; };
    std::function<bool(const OverviewRow*, const OverviewRow*)> less;
    const std::string& sort = query.Sort;
    // An unknown sort name falls through to the customer. Text columns compare character by
    // character, versions included, so 10.0 comes before 9.5.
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
            // Descending reverses only the chosen key; equal keys are ordered by ascending serial
            // in both directions. Negating the whole comparison instead would report equal rows as
            // less than each other, which std::stable_sort does not allow.
            if (less(a, b))
                return !query.Descending;
            if (less(b, a))
                return query.Descending;
            return a->Serial < b->Serial;
        });

    // Rounds up: at 100 rows a page, 250 rows give (250 + 99) / 100 = 3 pages. An empty result
    // still counts as one page, because clamp needs an upper bound not below 1. A page number out
    // of range leads to the nearest existing page.
    const std::int64_t pages = std::max<std::int64_t>(1, static_cast<std::int64_t>((rows.size() + kRowsPerPage - 1) / kRowsPerPage));
    const std::int64_t page = std::clamp<std::int64_t>(query.Page, 1, pages);
    const std::size_t from = static_cast<std::size_t>(page - 1) * kRowsPerPage;
    const std::size_t to = std::min(rows.size(), from + kRowsPerPage);

    // Default choices are passed as empty values, which Link leaves out, so the plain list is
    // simply "/". Every link keeps the search text.
    auto link = [&](std::int64_t toPage, const std::string& sortBy, bool descending, const std::string& state,
                    const std::string& customer) {
        return Link("/", {{"customer", customer},
                          {"state", state},
                          {"q", query.Search},
                          {"sort", sortBy == "customer" ? "" : sortBy},
                          {"dir", descending ? "desc" : ""},
                          {"page", toPage > 1 ? std::to_string(toPage) : ""}});
    };
    std::string body = "<h1>Machines</h1><div class=\"counts\" id=\"counts\">";
    body += "<a href=\"/\">all <b id=\"count-all\">" + std::to_string(snapshot.Rows.size()) + "</b></a>";
    // A counter's link sets its state, keeps sorting and customer, and starts at page 1. Reading
    // counts with [] gives 0 for a state that no machine has.
    for (WatchState state : kStates) {
        const std::string name = WatchStateName(state);
        body += "<a class=\"" + name + "\" href=\"" + link(1, query.Sort, query.Descending, name, query.Customer) +
                "\">" + WatchStateText(state) + " <b id=\"count-" + name + "\">" + std::to_string(counts[name]) +
                "</b></a>";
    }
    body += "</div>";

    body += "<form class=\"filter\" method=\"get\" action=\"/\"><label>Customer<select name=\"customer\">"
            "<option value=\"\">all</option>";
    for (const std::string& customer : snapshot.Customers)
        body += "<option value=\"" + Html(customer) + "\"" + (customer == query.Customer ? " selected" : "") + ">" +
                Html(customer) + "</option>";
    body += "</select></label><label>State<select name=\"state\"><option value=\"\">all</option>";
    for (WatchState state : kStates)
        body += std::string("<option value=\"") + WatchStateName(state) + "\"" +
                (query.State == WatchStateName(state) ? " selected" : "") + ">" + WatchStateText(state) + "</option>";
    body += "</select></label><label>Serial or name<input type=\"search\" name=\"q\" value=\"" + Html(query.Search) +
            "\"></label>";
    // A form sent by GET carries only its own fields, so the sorting has to travel in hidden ones.
    // The page number is left out on purpose: a changed filter starts at page 1.
    if (query.Sort != "customer")
        body += "<input type=\"hidden\" name=\"sort\" value=\"" + Html(query.Sort) + "\">";
    if (query.Descending)
        body += "<input type=\"hidden\" name=\"dir\" value=\"desc\">";
    body += "<button type=\"submit\">Show</button></form>";

    body += "<p id=\"shown\">" + std::to_string(rows.size()) + " machine(s)</p>";
    auto pagerLink = [&](std::int64_t p) { return link(p, query.Sort, query.Descending, query.State, query.Customer); };
    body += Pager(page, pages, pagerLink);
    body += "<table id=\"machines\"><thead><tr>";
    const std::pair<const char*, const char*> columns[] = {
        {"state", "State"},        {"customer", "Customer"}, {"line", "Line"},
        {"serial", "Serial"},      {"ctp", "CTP type"},      {"version", "Client version"},
        {"age", "Last transmission"}, {"size", "Last size"}};
    for (const auto& [key, title] : columns) {
        const bool current = query.Sort == key;
        // Clicking the column already sorted by turns the direction round; any other column starts
        // ascending.
        const bool descending = current ? !query.Descending : false;
        body += std::string("<th") + (std::string(key) == "size" ? " class=\"n\"" : "") + "><a data-sort=\"" + key +
                "\" href=\"" + link(1, key, descending, query.State, query.Customer) + "\">" + title +
                (current ? (query.Descending ? " &darr;" : " &uarr;") : "") + "</a></th>";
    }
    body += "<th>30 days</th></tr></thead><tbody>";
    for (std::size_t i = from; i < to; ++i) {
        const OverviewRow& row = *rows[i];
        const WatchState state = stateOf(&row);
        const std::string name = WatchStateName(state);
        body += "<tr data-serial=\"" + Html(row.Serial) + "\" data-state=\"" + name + "\"><td>" + Badge(state) +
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

// Returns an empty string when the serial is not in the snapshot, and the caller has to turn that
// into an answer. Master data and state come from the snapshot, while chart, transmissions and
// changes are read now, so the tables can already show a mail that the heading does not know yet.
std::string MachinePage(Index& index, const Store& store, const OverviewSnapshot& snapshot, const MachineQuery& query,
                        const PageContext& context) {
    const auto found = snapshot.BySerial.find(query.Serial);
    if (found == snapshot.BySerial.end())
        return "";
    const OverviewRow& row = snapshot.Rows[found->second];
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
    body += "<p>Period " + AgeText(row.Period) + ", grace " + AgeText(row.Grace) +
            (row.PausedUntil > now ? ", paused until " + Time(row.PausedUntil) + " UTC" : std::string()) + ".</p>";
    // The inputs start empty and only show placeholders; the current values stand in the paragraph
    // above. Serial and csrf token travel hidden, since the POST has no other link to this machine
    // or session.
    if (row.MachineId > 0)
        body += "<form method=\"post\" action=\"/machine/watch\" class=\"filter\" id=\"watch-form\">"
                "<input type=\"hidden\" name=\"csrf\" value=\"" + Html(context.Csrf) + "\">"
                "<input type=\"hidden\" name=\"serial\" value=\"" + Html(row.Serial) + "\">"
                "<label>Period<input name=\"period\" placeholder=\"24h, 7d or default\" size=\"12\"></label>"
                "<label>Grace<input name=\"grace\" placeholder=\"24h, 7d or default\" size=\"12\"></label>"
                "<label>Pause until<input name=\"pause_until\" placeholder=\"2027-01-07 or none\" size=\"14\"></label>"
                "<button type=\"submit\">Change</button></form>";
    else
        body += "<p>Registered by import; the settings can be changed once it has transmitted.</p>";
    // The queries below look up transmissions by the machine's id, which an imported machine does
    // not have yet, so its page ends here.
    if (row.MachineId == 0)
        return Frame("Machine " + row.Serial, body, &context);

    // The chart over every accepted transmission.
    std::vector<Poco::Int64> times, sizes;
    // The ascending order is what SizeChart relies on for its time axis.
    index.Session() << index.Sql("SELECT received, zip_size FROM transmissions WHERE machine_id = ? AND status = 'accepted'"
                                 " ORDER BY received, id"),
        into(times), into(sizes), bind(static_cast<Poco::Int64>(row.MachineId)), Poco::Data::Keywords::now;
    // Poco::Int64 and std::int64_t can be different types of the same width, so the vectors are
    // copied element by element.
    body += "<h2>Archive size</h2>" +
            SizeChart(std::vector<std::int64_t>(times.begin(), times.end()),
                      std::vector<std::int64_t>(sizes.begin(), sizes.end()));

    // Its transmissions, newest first.
    Poco::Int64 total = 0;
    // Accepted mails carry the machine, the others of its serial (duplicates) do not.
    index.Session() << index.Sql("SELECT COUNT(*) FROM transmissions WHERE machine_id = ?"
                                 " OR (machine_id IS NULL AND serial = ?)"),
        into(total), bind(static_cast<Poco::Int64>(row.MachineId)), bind(row.Serial), Poco::Data::Keywords::now;
    const std::int64_t pages = std::max<std::int64_t>(1, (total + static_cast<std::int64_t>(kRowsPerPage) - 1) /
                                                             static_cast<std::int64_t>(kRowsPerPage));
    const std::int64_t page = std::clamp<std::int64_t>(query.Page, 1, pages);
    std::vector<Poco::Int64> ids, received, zipSizes, rawSizes, entries;
    std::vector<std::string> statuses, reasons;
    std::vector<int> filed;
    // The id breaks ties between mails received in the same second. Without it their order could
    // differ between two queries, and a row could appear on two pages or on none. With 50 rows a
    // page, page 3 skips 100.
    index.Session() << index.Sql("SELECT t.id, t.received, t.zip_size, t.raw_size, t.entries, t.status, t.reason, " +
                                 std::string(Index::kFiled) + " FROM transmissions t WHERE t.machine_id = ? OR (t.machine_id IS NULL AND t.serial = ?)"
                                 " ORDER BY t.received DESC, t.id DESC LIMIT ? OFFSET ?"),
        into(ids), into(received), into(zipSizes), into(rawSizes), into(entries), into(statuses), into(reasons),
        into(filed), bind(static_cast<Poco::Int64>(row.MachineId)), bind(row.Serial), bind(static_cast<Poco::Int64>(kRowsPerPage)),
        bind(static_cast<Poco::Int64>((page - 1) * static_cast<std::int64_t>(kRowsPerPage))), Poco::Data::Keywords::now;
    // The transmission asked for, or else the newest accepted one on this page. If the page has
    // none, listed stays 0 and the section with the entries is left out.
    std::int64_t listed = query.Transmission;
    if (listed == 0)
        for (std::size_t i = 0; i < ids.size() && listed == 0; ++i)
            if (statuses[i] == "accepted")
                listed = ids[i];

    body += "<h2>Transmissions (" + std::to_string(total) + ")</h2>";
    // Drops the chosen transmission, so each page opens the entries of its own first accepted one.
    auto pagerLink = [&](std::int64_t p) {
        return Link("/machine", {{"serial", row.Serial}, {"page", p > 1 ? std::to_string(p) : ""}});
    };
    body += Pager(page, pages, pagerLink);
    body += "<table id=\"transmissions\"><thead><tr><th>Received (UTC)</th><th>Status</th><th class=\"n\">Archive</th>"
            "<th class=\"n\">Mail</th><th class=\"n\">Entries</th><th></th></tr></thead><tbody>";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string id = std::to_string(ids[i]);
        const bool accepted = statuses[i] == "accepted";
        body += "<tr data-id=\"" + id + "\"><td>" + Time(received[i]) + "</td><td>" + Html(statuses[i]) +
                (reasons[i].empty() ? "" : " (" + Html(reasons[i]) + ")") + "</td><td class=\"n\">" +
                (accepted ? Size(zipSizes[i]) : "") + "</td><td class=\"n\">" + Size(rawSizes[i]) +
                "</td><td class=\"n\">" + (accepted ? std::to_string(entries[i]) : "") + "</td><td>";
        // Links appear only where there is a file to offer. The entries link keeps the page
        // number, so the table does not jump back to its start, and the fragment leads to the
        // heading of the entries below.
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
        for (const InfoChangeRow& c : changes)
            body += "<tr><td>" + Time(c.Changed) + "</td><td>" +
                    Html(c.Field == "disk_serial" ? "disk serial" : c.Field == "teamviewer_id" ? "TeamViewer ID" : c.Field) +
                    "</td><td>" + Html(c.OldValue) + "</td><td>" + Html(c.NewValue) + "</td></tr>";
        body += "</tbody></table>";
    }

    // The entries of one archive, read from the store, never unpacked to disk.
    if (listed > 0) {
        std::vector<std::string> folders, rests, serials, raws;
        std::vector<Poco::Int64> arrivals, machineIds;
        index.Session() << index.Sql("SELECT " + std::string(Index::kStoredPathColumns) +
                                     ", t.machine_id FROM transmissions t" + Index::kStoredPathJoin +
                                     Index::kSerialJoin + " WHERE t.id = ? AND t.status = 'accepted'"),
            into(folders), into(rests), into(arrivals), into(serials), into(raws), into(machineIds),
            bind(static_cast<Poco::Int64>(listed)), Poco::Data::Keywords::now;
        body += "<h2 id=\"entries\">Entries of the archive of transmission " + std::to_string(listed) + "</h2>";
        std::string path;
        // The id may come straight from the address, so it is compared with the machine shown: the
        // archive of another machine is answered like one that does not exist.
        if (folders.empty() || machineIds.front() != row.MachineId) {
            body += "<p>No such archive of this machine.</p>";
        } else if (!StorePath(store, Index::StoredPath(folders[0], rests[0], arrivals[0], serials[0], raws[0]), path)) {
            body += "<p>The archive is not in the store.</p>";
        } else {
            std::vector<ZipEntryFacts> list;
            ZipFacts facts;
            Refusal refusal;
            // Reads the archive's directory through the same kind of check that judges a file
            // against the receiver's limits, here with their default values. On failure the
            // refusal says why, and no entries are listed.
            if (!CheckZipFile(path, ReceiverLimits{}, facts, refusal, &list)) {
                body += "<p class=\"msg err\">The archive cannot be read: " + Html(refusal.Detail) + "</p>";
            } else {
                body += "<table id=\"entry-list\"><thead><tr><th>Name</th><th class=\"n\">Size</th>"
                        "<th class=\"n\">Packed</th></tr></thead><tbody>";
                for (std::size_t i = 0; i < list.size() && i < kMaxListedEntries; ++i)
                    body += "<tr><td class=\"entry\">" + Html(list[i].Name) + "</td><td class=\"n\">" +
                            Size(static_cast<std::int64_t>(list[i].Size)) + "</td><td class=\"n\">" +
                            Size(static_cast<std::int64_t>(list[i].CompressedSize)) + "</td></tr>";
                body += "</tbody></table>";
                // With 2500 entries the table holds 2000 and this line reports 500 more.
                if (list.size() > kMaxListedEntries)
                    body += "<p>and " + std::to_string(list.size() - kMaxListedEntries) + " more.</p>";
            }
        }
    }
    return Frame("Machine " + row.Serial, body, &context);
}

// Needs no snapshot, because rejected mails are read from the index on each call. The page number
// is clamped as in the other lists, so an address with too high a number shows the last page.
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
    // Newest first, with the id deciding between equal times so that the pages neither overlap nor
    // leave gaps.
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
        // The source is shown as its name, followed by # and the key of the mail there if it has
        // one. The two are joined first and escaped together.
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

// Takes the csrf token as a parameter because there is no PageContext before the login. For the
// same reason Frame gets a null context and draws no header.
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

// Title and text are expected as plain text and escaped here. Frame escapes the title for its own
// use, so the caller must not do it beforehand.
std::string MessagePage(const std::string& title, const std::string& text, const PageContext* context) {
    return Frame(title, "<h1>" + Html(title) + "</h1><p>" + Html(text) + "</p>", context);
}

namespace {

struct FiledRow {
    std::string StoredPath;
    std::string Serial;
    std::int64_t Received = 0;
};

// The status is part of the query, so the id of a rejected mail is not found as an archive, nor
// the other way round. An empty stored path also counts as not found, because StoredPath then has
// no file to name.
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

// StorePath fills d.Path, and Found is set only after both steps have succeeded. Callers should
// test Found before using the other fields.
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
    // The name is made of the time of receipt and the id alone, so no text taken from the mail
    // gets into it.
    d.FileName = "rejected_" + UtcStamp(row.Received) + "_" + std::to_string(id) + ".eml";
    // Never shown by the browser: a mail may hold anything.
    d.ContentType = "application/octet-stream";
    return d;
}
