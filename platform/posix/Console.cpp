/*
 * Tells whether a stream can show colour, and passes the arguments on without the program name.
 */
#include "platform/Console.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {

bool IsColourTerminal(std::FILE* stream) {
    if (!isatty(fileno(stream)))
        return false;
    const char* term = std::getenv("TERM");
    // An unset TERM counts as no colour.
    return term && std::strcmp(term, "dumb") != 0;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

void ReleaseOwnConsole() {}

} // namespace platform
