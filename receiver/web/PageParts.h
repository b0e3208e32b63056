#pragma once

#include "receiver/web/WebPages.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Store;

// The pieces every page is made of, shared by the pages' files.

namespace webpage {

inline constexpr std::int64_t kDay = 86400;
inline constexpr std::size_t kMaxListedEntries = 2000;
inline constexpr WatchState kStates[] = {WatchState::Up, WatchState::Late, WatchState::Silent, WatchState::Paused,
                                         WatchState::NeverHeard};

// The page around a body; with a context, the header with the session's
// links and its log-out form.
std::string Frame(const std::string& title, const std::string& body, const PageContext* context);
std::string Size(std::int64_t bytes);
std::string Number(double value);
std::string Time(std::int64_t t);
// The order of the states from the worst.
int Severity(WatchState state);
std::string Lower(std::string_view text);
// A line over daily totals of the last 30 days, in whole units of a larger
// view box (the page has hundreds of them: no floating-point formatting).
std::string Sparkline(const std::array<std::int64_t, 30>& days);
// The sizes of accepted transmissions over time, with its axes.
std::string SizeChart(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& sizes);
std::string Badge(WatchState state);
std::string Link(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query);
std::string Pager(std::int64_t page, std::int64_t pages, const std::function<std::string(std::int64_t)>& link);
// A path the index names, if it lies inside the store: relative, no "..",
// and inside the store's root once links are resolved.
bool StorePath(const Store& store, const std::string& relative, std::string& path);

} // namespace webpage
