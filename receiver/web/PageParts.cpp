/*
 * Builds the HTML and SVG fragments the pages are assembled from, and checks stored file paths.
 * The functions share no changing state: each takes values and returns text, and Frame wraps a
 * finished body into a whole document. Plain text is escaped with Html on its way into markup,
 * while arguments that are markup already, such as Frame's body, go in as they are. The charts
 * label themselves through Size and Time. StorePath stands apart: it turns a relative path into an
 * absolute one under the store's root, or refuses it.
 */
#include "receiver/web/PageParts.h"

#include "receiver/store/Store.h"
#include "receiver/watch/Watch.h"

#include <cstdio>
#include <filesystem>

namespace webpage {

namespace {

// Badge takes its class from WatchStateName, so a state is coloured only if that name has a rule
// here.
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

} // namespace

// The title is escaped here but the body is not: callers must have escaped every value they put
// into it.
std::string Frame(const std::string& title, const std::string& body, const PageContext* context) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
                      Html(title) + " - statusReceiver</title><style>" + kStyle + "</style></head><body>";
    // Without a context there is no session to log out of, so the header is left out.
    if (context) {
        out += "<header><a href=\"/\">Machines</a><a href=\"/rejected\">Rejected mails</a>"
               "<form method=\"post\" action=\"/logout\"><span class=\"who\">" +
               Html(context->User) + "</span> <input type=\"hidden\" name=\"csrf\" value=\"" + Html(context->Csrf) +
               "\"><button type=\"submit\">Log out</button></form></header>";
    }
    return out + "<main>" + body + "</main></body></html>\n";
}

// Units are powers of 1024 and are chosen before rounding: 1536 gives "1.5 KB", and 1048575 is
// still "1024.0 KB".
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

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// An empty text from IsoUtc becomes "never". Otherwise the date and the time of day are cut out by
// position, so "2024-05-06T07:08:09Z" reads "2024-05-06 07:08:09".
std::string Time(std::int64_t t) {
    const std::string iso = IsoUtc(t);
    return iso.empty() ? "never" : iso.substr(0, 10) + " " + iso.substr(11, 8);
}

int Severity(WatchState state) {
    switch (state) {
    case WatchState::Silent: return 0;
    case WatchState::NeverHeard: return 1;
    case WatchState::Late: return 2;
    case WatchState::Paused: return 3;
    case WatchState::Up: return 4;
    }
    // Reached only by a value outside the enumeration, which then ranks after Up.
    return 5;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string Sparkline(const std::array<std::int64_t, 30>& days) {
    // Starting at 1 keeps the division below defined when all days are zero; the line then lies
    // flat at y = 58.
    std::int64_t top = 1;
    for (std::int64_t v : days)
        top = std::max(top, v);
    std::string points;
    // Thirty days have 29 gaps, and 290 / 29 is exactly 10, so the last point lands on the right
    // edge of the view box.
    const std::int64_t step = days.size() > 1 ? 290 / static_cast<std::int64_t>(days.size() - 1) : 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i)
            points += ' ';
        points += std::to_string(static_cast<std::int64_t>(i) * step);
        points += ',';
        // SVG's y grows downwards: the top day lies at 58 - 56 = 2, half of it at 30, zero at 58.
        // Multiplying before the integer division matters, as days[i] / top alone would be 0 for
        // every smaller day.
        points += std::to_string(58 - 56 * days[i] / top);
    }
    return "<svg class=\"spark\" width=\"90\" height=\"18\" viewBox=\"0 0 290 60\" preserveAspectRatio=\"none\""
           " role=\"img\" aria-label=\"size, last 30 days\"><polyline fill=\"none\" stroke=\"#1f3a5f\""
           " stroke-width=\"4\" points=\"" +
           points + "\"/></svg>";
}

// The vectors run in parallel, one size for each time, and the times must ascend because the first
// and last are taken as the range.
std::string SizeChart(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& sizes) {
    // The plot area runs from (70,10) to (750,190). The axes and labels below repeat these numbers
    // as literals, so change them together.
    const double width = 760, height = 220, left = 70, right = 10, top = 10, bottom = 30;
    std::string out = "<svg class=\"chart\" id=\"size-chart\" width=\"760\" height=\"220\" viewBox=\"0 0 760 220\""
                      " role=\"img\" aria-label=\"archive size over time\">";
    if (times.empty())
        return out + "<text x=\"280\" y=\"110\" fill=\"#6b7280\">no accepted transmission yet</text></svg>";
    const std::int64_t first = times.front(), last = times.back();
    std::int64_t maxSize = 1;
    for (std::int64_t s : sizes)
        maxSize = std::max(maxSize, s);
    const double span = last > first ? static_cast<double>(last - first) : 1;
    // With a single moment there is no range to scale by, and its points go to the middle, 70 +
    // 680 / 2 = 410.
    auto x = [&](std::int64_t t) {
        return last > first ? left + (width - left - right) * static_cast<double>(t - first) / span
                            : left + (width - left - right) / 2;
    };
    auto y = [&](std::int64_t s) {
        return top + (height - top - bottom) * (1 - static_cast<double>(s) / static_cast<double>(maxSize));
    };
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
    // Beyond 400 points the markers with their tooltips are dropped to limit the markup; the line
    // still has every point.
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

// Empty values are skipped, and the result is already escaped for an attribute: "/p" with a=1, b
// empty and c=2 gives "/p?a=1&amp;c=2". Only values are percent-encoded, so path and keys must be
// fit for a URL as they stand.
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

// The callback's text goes into href unescaped, so it should come from Link.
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

bool StorePath(const Store& store, const std::string& relative, std::string& path) {
    namespace fs = std::filesystem;
    // An absolute path would replace the root when the two are joined below.
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos ||
        relative.find('\0') != std::string::npos)
        return false;
    // Compared part by part, so a name like "a..b" passes while "a/../b" is refused.
    for (const auto& part : fs::path(relative))
        if (part == "..")
            return false;
    std::error_code ec;
    // The root is resolved too, since the prefix test below compares it with a path whose links
    // are resolved.
    const fs::path root = fs::canonical(store.Root(), ec);
    if (ec)
        return false;
    const fs::path full = fs::canonical(root / relative, ec);
    if (ec || !fs::is_regular_file(full, ec))
        return false;
    // The closing slash keeps a sibling out: "/data/store" alone would also match
    // "/data/store2/x".
    const std::string rootText = root.string() + "/";
    if (full.string().compare(0, rootText.size(), rootText) != 0)
        return false;
    // The caller's path is written only here and stays unchanged on every refusal.
    path = full.string();
    return true;
}

} // namespace webpage
