#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since the system started. Deliberately 32 bits: it wraps after
// about 49.7 days, and every user computes differences in unsigned arithmetic.
std::uint32_t TickCount();

// The local date and time as a day count since 30 December 1899, midnight; the
// fraction is the time of day.
double Now();

void SleepMilliseconds(std::uint32_t ms);

} // namespace platform
