#pragma once

#include <string>
#include <vector>

// Command lines as texts, for the places where a program and its arguments must
// become one line: the Windows process start, and the record of a call that a
// user may run again by hand. Every argument comes back as exactly one
// argument, whatever blanks, quotes or shell characters it holds.

namespace platform {

// One argument quoted for the command-line parser of Windows programs
// (CommandLineToArgvW and the C runtime): left as it is when it holds no
// blank, tab, newline or double quote and is not empty.
std::string QuoteWindowsArgument(const std::string& argument);

// The program (quoted, backslashes kept as they are) and its arguments.
std::string WindowsCommandLine(const std::string& program,
                               const std::vector<std::string>& arguments);

// The same line fit for a .bat file: cmd.exe sees no character it would act on
// (^ escapes its special characters, % is doubled), so the program receives
// exactly the arguments of WindowsCommandLine. Arguments must not hold line
// breaks; a batch line cannot carry them.
std::string BatchCommandLine(const std::string& program, const std::vector<std::string>& arguments);

// The same for a POSIX shell: each word in single quotes unless it is plain.
std::string ShellCommandLine(const std::string& program, const std::vector<std::string>& arguments);

} // namespace platform
