#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The current local time as an Internet mail date with the zone's offset from
// UTC, e.g. "Tue, 04 Mar 2025 10:11:12 +0100". Day and month names are the
// English ones whatever the user's language.
std::string MailDateNow();

// The same form for a given moment (seconds since 1970, UTC) as seen in a
// zone offsetMinutes east of UTC.
std::string MailDateText(std::int64_t unixTime, int offsetMinutes);

// Reads a date written in exactly that form (and only that form: the
// reader lets a caller keep the moment and offset instead of the text,
// so MailDateText must give the text back byte for byte). False for
// anything else, a wrong day name included.
bool ReadMailDate(const std::string& text, std::int64_t& unixTime, int& offsetMinutes);

} // namespace platform
