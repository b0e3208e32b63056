#include "platform/Clock.h"

#include "platform/DateTime.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform {

namespace {

std::int64_t CounterFrequency() {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart > 0 ? frequency.QuadPart : 1;
}

} // namespace

// The performance counter rather than GetTickCount, whose 15.6 ms steps are
// coarser than the intervals the log writer measures.
std::uint32_t TickCount() {
    static const std::int64_t frequency = CounterFrequency();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const std::int64_t seconds = counter.QuadPart / frequency;
    const std::int64_t rest = counter.QuadPart % frequency;
    return static_cast<std::uint32_t>(seconds * 1000 + rest * 1000 / frequency);
}

double Now() {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return EncodeDateTime({local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                           local.wSecond, local.wMilliseconds});
}

void SleepMilliseconds(std::uint32_t ms) {
    Sleep(ms);
}

} // namespace platform
