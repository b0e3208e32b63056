#pragma once

#include "receiver/watch/Watch.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Index;
class Store;

// The page's HTML: plain server-rendered pages with inline CSS and inline
// SVG, no script, nothing from other servers. Every value that came from a
// mail or a request passes through Html() on its way into a page.

// The one escaping of text shown on a page, in element content and in
// quoted attribute values alike: & < > " ' become entities; bidi, zero-width
// and other format characters and C0/C1 controls are shown as "<U+202E>",
// bytes that are no UTF-8 as "<0xFF>", so that the page is valid UTF-8 and
// a value reads as what it holds.
std::string Html(std::string_view text);
// A value a form sends back (a hidden field, an option): escaped like Html()
// but with the characters above as character references, which the browser
// returns unchanged.
std::string HtmlValue(std::string_view text);
// A query value, percent-encoded (everything but unreserved characters).
std::string UrlValue(std::string_view text);

// One machine of the overview, heard or only registered.
struct OverviewRow {
    std::string Serial;
    std::string Customer;
    std::string Line;
    std::string CtpType;
    std::string ClientVersion;
    std::int64_t MachineId = 0; // 0: registered, never heard
    std::int64_t LastReceived = 0;
    std::int64_t LastSize = 0;
    std::int64_t Period = 0;
    std::int64_t Grace = 0;
    std::int64_t PausedUntil = 0;
    // The sizes of the accepted archives per UTC day, the last 30 days up to
    // the snapshot's day.
    std::array<std::int64_t, 30> Days{};
    WatchState StateAt(std::int64_t now) const;
};

struct OverviewSnapshot {
    std::vector<OverviewRow> Rows; // by customer, then serial
    std::unordered_map<std::string, std::size_t> BySerial;
    std::vector<std::string> Customers;
    std::int64_t Built = 0;
    std::uint64_t Generation = 0; // the cache's count of changes it was built after
};

// The machine list behind the overview, built from the index at most every
// maxAge seconds and shared by the server's threads. Contract: a snapshot
// is immutable once published; the pointer to it and generation_ (counts
// the invalidations) are guarded by mutex_; one thread at a time builds (building_); while it does, the others
// keep the aged snapshot unless it was invalidated, then they wait for the
// new one.
class OverviewCache {
public:
    OverviewCache(WatchDefaults defaults, std::int64_t maxAgeSeconds)
        : defaults_(defaults), maxAge_(maxAgeSeconds) {}
    std::shared_ptr<const OverviewSnapshot> Get(Index& index, std::int64_t now);
    // After a change of the watch settings: the next Get builds anew.
    void Invalidate();
    const WatchDefaults& Defaults() const { return defaults_; }

private:
    WatchDefaults defaults_;
    std::int64_t maxAge_;
    std::mutex mutex_;
    std::shared_ptr<const OverviewSnapshot> snapshot_;
    std::uint64_t generation_ = 0;
    std::mutex building_;
};

std::shared_ptr<const OverviewSnapshot> BuildOverview(Index& index, std::int64_t now, const WatchDefaults& defaults);

// What every page of a session knows.
struct PageContext {
    std::string User;
    std::string Csrf;
    std::int64_t Now = 0;
};

// The overview's query: filters, search, sort column and direction, page
// (1-based). Unknown values fall back to the defaults.
struct OverviewQuery {
    std::string Customer;
    std::string State; // a WatchStateName, or "" for all
    std::string Search;
    std::string Sort = "customer";
    bool Descending = false;
    std::int64_t Page = 1;
};
inline constexpr std::size_t kRowsPerPage = 200;

std::string OverviewPage(const OverviewSnapshot& snapshot, const OverviewQuery& query, const PageContext& context);

struct MachineQuery {
    std::string Serial;
    std::int64_t Transmission = 0; // whose entries are listed; 0: the last accepted
    std::int64_t Page = 1;
    std::string Message; // a note above the settings form
    bool MessageIsError = false;
};
// Whether the index knows the serial, heard or registered: one look-up by
// its unique key, for a serial the overview's list does not hold.
bool MachineKnown(Index& index, const std::string& serial);
// "" when there is no such machine.
std::string MachinePage(Index& index, const Store& store, const OverviewSnapshot& snapshot, const MachineQuery& query,
                        const PageContext& context);

std::string RejectedPage(Index& index, std::int64_t page, const PageContext& context);

std::string LoginPage(const std::string& csrf, const std::string& message);
std::string MessagePage(const std::string& title, const std::string& text, const PageContext* context);

// A filed file of the store, found by its transmission's id: what a
// download sends. Found false when there is none (or it is not a file of
// the store).
struct Download {
    bool Found = false;
    std::string Path;     // absolute, inside the store
    std::string FileName; // [A-Za-z0-9._-] only
    std::string ContentType;
};
Download FindArchive(Index& index, const Store& store, std::int64_t id);
Download FindRejectedMail(Index& index, const Store& store, std::int64_t id);
