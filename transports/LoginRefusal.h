#pragma once

#include <string_view>

// A mail server that refused a login refuses the next one too, and hosted
// mail services lock an account after a handful of failed logins: the
// machine account is shared by every PC of the fleet, so one PC with an old
// password would lock out all of them. A run therefore makes no second login
// to a server that refused one. The transports begin the text of such a
// failure with LoginRefusedText, and the transmission knows it by that.
inline constexpr std::string_view LoginRefusedText = "The mail server refused the login";

inline bool IsLoginRefusal(std::string_view failure) {
    return failure.substr(0, LoginRefusedText.size()) == LoginRefusedText;
}
