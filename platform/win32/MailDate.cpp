#include "platform/MailDate.h"

#include <ctime>
#include <windows.h>

namespace platform {

std::string MailDateNow() {
    TIME_ZONE_INFORMATION zone{};
    const DWORD kind = GetTimeZoneInformation(&zone);
    LONG bias = zone.Bias; // minutes to add to local time to get UTC
    if (kind == TIME_ZONE_ID_DAYLIGHT)
        bias += zone.DaylightBias;
    else if (kind == TIME_ZONE_ID_STANDARD)
        bias += zone.StandardBias;
    return MailDateText(static_cast<std::int64_t>(std::time(nullptr)), -static_cast<int>(bias));
}

} // namespace platform
