#pragma once

#include <string>

namespace platform {

// The current local time as an Internet mail date with the zone's offset from
// UTC, e.g. "Tue, 04 Mar 2025 10:11:12 +0100". Day and month names are the
// English ones whatever the user's language.
std::string MailDateNow();

} // namespace platform
