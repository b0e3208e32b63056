#pragma once

#include <string>
#include <string_view>

// A JSON string literal of text from anywhere: quotes, backslashes and every
// control character escaped, and bytes that are not UTF-8 written as the
// text "\xNN" (as VisibleUtf8 does), so that the document stays valid.
std::string JsonString(std::string_view text);
