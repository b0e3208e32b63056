#pragma once

#include <string>

namespace platform {

// Writes prompt to the standard error stream and reads one line from the
// standard input without showing what is typed when the input is a terminal
// (from a pipe the line is read as it comes). The line comes without its line
// break, as UTF-8. False at the end of the input with nothing read.
bool ReadHiddenLine(const std::string& prompt, std::string& line);

} // namespace platform
