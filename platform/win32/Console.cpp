#include "platform/Console.h"

#include <io.h>
#include <windows.h>

namespace platform {

bool IsColourTerminal(std::FILE* stream) {
    if (!_isatty(_fileno(stream)))
        return false;
    // Windows 10 and later understand ANSI sequences once asked to.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode))
        return false;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

} // namespace platform
