#pragma once

#include <string>
#include <string_view>

// A JSON string literal of UTF-8 text: quotes, backslashes and every
// control character escaped.
std::string JsonString(std::string_view text);
