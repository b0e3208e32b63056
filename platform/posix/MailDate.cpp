/*
 * Passes the current time and its local UTC offset to MailDateText, turning seconds into minutes:
 * 7200 becomes 120.
 */
#include "platform/MailDate.h"

#include <ctime>

namespace platform {

std::string MailDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return MailDateText(now, static_cast<int>(local.tm_gmtoff / 60));
}

} // namespace platform
