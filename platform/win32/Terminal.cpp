/*
 * Reads one line from standard input, with echo off while the input is a console. A pipe or file
 * is read as bytes; a console is read as wide text and converted to UTF-8. The prompt goes to
 * stderr and so stays out of redirected output.
 */
#include "platform/Terminal.h"

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace platform {

namespace {

std::string ToUtf8(const std::wstring& w) {
    if (w.empty())
        return {};
    // The first call only measures, the second fills; a failed measurement gives an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                         0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), size,
                            nullptr, nullptr);
    return out;
}

} // namespace

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
    line.clear();
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        // Not a console: a pipe or a file.
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        if (!std::getline(std::cin, line))
            return !line.empty();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }

    // Echo goes off before the prompt appears, so nothing typed is shown.
    SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::wstring wide;
    bool gotLineBreak = false;
    // A line longer than 128 units takes several turns. Converting only the gathered line keeps a
    // surrogate pair whole when two reads split it.
    for (;;) {
        wchar_t buffer[128];
        DWORD read = 0;
        if (!ReadConsoleW(input, buffer, 128, &read, nullptr) || read == 0)
            break;
        wide.append(buffer, read);
        const size_t end = wide.find(L'\n');
        if (end != std::wstring::npos) {
            wide.erase(end);
            gotLineBreak = true;
            break;
        }
    }
    // Reached after a failed read too, so the console gets its echo back either way.
    SetConsoleMode(input, mode);
    std::fputs("\n", stderr); // the line break the user typed was not echoed
    if (!wide.empty() && wide.back() == L'\r')
        wide.pop_back();
    line = ToUtf8(wide);
    // Enter alone gives true with an empty line; false means the input ended with nothing read.
    return gotLineBreak || !line.empty();
}

} // namespace platform
