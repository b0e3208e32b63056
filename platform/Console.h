#pragma once

#include <cstdio>

namespace platform {

// True when the stream is an interactive terminal that understands ANSI
// colour sequences.
bool IsColourTerminal(std::FILE* stream);

} // namespace platform
