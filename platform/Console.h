#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// True when the stream is an interactive terminal that understands ANSI
// colour sequences.
bool IsColourTerminal(std::FILE* stream);

// The program's arguments after its name, in UTF-8. On Windows main's argv is
// in the ANSI code page, which cannot hold every name or subject a caller
// passes; the arguments are read from the wide command line instead.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The tray client has no use for a console. Windows gives a console program
// a console window of its own when it is started from the Run key, the Start
// menu or Explorer: that one is closed. A console shared with a command prompt
// stays, for the program's messages. Elsewhere nothing happens.
void ReleaseOwnConsole();

} // namespace platform
