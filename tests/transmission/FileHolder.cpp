// Windows only, for the tests: another program that holds a file open the way
// the machine software does, until the test lets it go.
//   file_holder log FILE READY RELEASE    opens FILE for writing, others may
//                                         only read it (a log being written),
//                                         and writes a line to it
//   file_holder deny FILE READY RELEASE   opens FILE and lets nobody else
//                                         open it at all
// Once the file is held it creates READY; it ends when RELEASE exists (or
// after two minutes, so that a failed test leaves nothing running).
#include <windows.h>

#include <string>

namespace {

std::wstring Wide(const char* utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string mode = argv[1];
    const bool log = mode == "log";
    if (!log && mode != "deny")
        return 2;
    const HANDLE held =
        CreateFileW(Wide(argv[2]).c_str(), log ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE,
                    log ? FILE_SHARE_READ : 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 3;
    if (log) {
        static const char line[] = "exposure 1 started\r\n";
        DWORD written = 0;
        if (!WriteFile(held, line, sizeof line - 1, &written, nullptr))
            return 4;
    }
    const HANDLE ready = CreateFileW(Wide(argv[3]).c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 5;
    CloseHandle(ready);
    const std::wstring release = Wide(argv[4]);
    for (int i = 0; i < 120 * 50; ++i) {
        if (GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(20);
    }
    CloseHandle(held);
    return 0;
}
