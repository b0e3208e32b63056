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

} // namespace platform
