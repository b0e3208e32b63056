/*
 * Supplies a millisecond counter that setting the clock does not move, the local time as a day
 * number, and a sleep.
 */
#include "platform/Clock.h"

#include <ctime>
#include <time.h>

namespace platform {

std::uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Wraps to 0 after 2^32 ms, about 49.7 days, so intervals need unsigned subtraction.
    return static_cast<std::uint32_t>(ms);
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    const time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &local);
    // Days from 1899-12-30 to the local calendar date, computed from the civil
    // date so that daylight-saving changes do not skew the count.
    const int y = local.tm_year + 1900 - (local.tm_mon < 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Counting from March puts the leap day last. 2000-01-01 gives y 1999, era 4, yoe 399, mp 10,
    // doy 306, doe 146037, hence unixDays 10957 and days 36526.
    const int mp = (local.tm_mon + 10) % 12; // March = 0; tm_mon counts from January = 0
    const int doy = (153 * mp + 2) / 5 + local.tm_mday - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long unixDays = static_cast<long long>(era) * 146097 + doe - 719468;
    const double days = static_cast<double>(unixDays + 25569);
    const double ms = ((local.tm_hour * 60.0 + local.tm_min) * 60.0 + local.tm_sec) * 1000.0 +
                      static_cast<double>(ts.tv_nsec / 1000000);
    return days + ms / 86400000.0;
}

void SleepMilliseconds(std::uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupting signal leaves the remaining time in ts, so the loop sleeps on for just that.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

} // namespace platform
