#include "platform/Console.h"

#include "platform/win32/WindowsText.h"

#include <io.h>
#include <shellapi.h>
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

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) // out of memory: the code page's reading is all there is
        return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(win32::Narrow(wide[i]));
    LocalFree(wide);
    return arguments;
}

void ReleaseOwnConsole() {
    // Only this process on the console: it was made for the program alone.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1)
        return;
    if (const HWND window = GetConsoleWindow())
        ShowWindow(window, SW_HIDE);
    FreeConsole();
}

} // namespace platform
