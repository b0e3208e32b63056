#include "platform/MailDate.h"

#include <cstdio>
#include <windows.h>

namespace platform {

std::string MailDateNow() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME local{};
    GetLocalTime(&local);
    TIME_ZONE_INFORMATION zone{};
    const DWORD kind = GetTimeZoneInformation(&zone);
    LONG bias = zone.Bias; // minutes to add to local time to get UTC
    if (kind == TIME_ZONE_ID_DAYLIGHT)
        bias += zone.DaylightBias;
    else if (kind == TIME_ZONE_ID_STANDARD)
        bias += zone.StandardBias;
    const long offset = -static_cast<long>(bias);
    const long absOffset = offset < 0 ? -offset : offset;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04u %02u:%02u:%02u %c%02ld%02ld",
                  days[local.wDayOfWeek % 7], local.wDay, months[(local.wMonth + 11) % 12],
                  local.wYear, local.wHour, local.wMinute, local.wSecond, offset < 0 ? '-' : '+',
                  absOffset / 60, absOffset % 60);
    return buffer;
}

} // namespace platform
