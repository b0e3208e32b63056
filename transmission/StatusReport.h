#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Colours as Windows COLORREF values, 0x00BBGGRR.
using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0x000000; // progress
inline constexpr TColor clBlue = 0xFF0000;  // events of the thread and the user
inline constexpr TColor clRed = 0x0000FF;   // failures and warnings
inline constexpr TColor clGreen = 0x008000; // deliveries

// One status line on its way to the log view and the log file.
struct StatusReport {
    std::string Text;
    TColor Color = clBlack;
    bool NewLine = true;   // false: replace the last line (the countdown)
    bool ToLogFile = true; // false only for the countdown
};

// The text with every line break and other control character (C0, DEL, C1,
// U+2028, U+2029) made a blank: a status line shows texts from the settings
// and from mail servers, and these must not break it into forged lines in the
// view, on a terminal or in the log file.
std::string StatusLineText(std::string text);

using TStatusCallback = std::function<void(const StatusReport&)>;

// Tells one status line (text, colour, new line or replace the last, to the
// log file too); false when the line was dropped.
using TStatusReporter =
    std::function<bool(const std::string& Text, TColor Color, bool NewLine, bool ToLogFile)>;

// Runs a call on the main thread and waits until it has run. False when the
// main thread no longer serves calls (the program is ending): the call did not
// run and the caller must not wait for it.
using TMainThreadInvoker = std::function<bool(const std::function<void()>&)>;
