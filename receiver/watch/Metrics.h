#pragma once

#include "receiver/watch/Watch.h"

#include <cstdint>
#include <string>
#include <string_view>

class Index;

// The watch for existing monitoring: the Prometheus text format (0.0.4).
// Per machine its last accepted transmission as a Unix time and its state
// (one gauge per state, 1 for the state it is in); the mails by result and
// reason as counters, counted from the index; the fleet's last mail and
// alarm.
std::string MetricsText(Index& index, std::int64_t now, const WatchDefaults& defaults);

// A label value as the format writes it: \ " and line feeds escaped.
std::string MetricsLabel(std::string_view value);
