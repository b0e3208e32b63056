// Windows only, for the tests: stands in for the relay mailer (blat.exe). It
// writes its process id to mailer.pid in its working directory (the data
// folder), then waits EMAILCLIENT_STAND_IN_MS milliseconds (by default a
// minute: a mailer that hangs) and exits 0, as a mailer that delivered.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const DWORD pid = GetCurrentProcessId();
    // Written whole under another name first: a reader never sees half of it.
    if (FILE* out = std::fopen("mailer.pid.tmp", "wb")) {
        std::fprintf(out, "%lu", static_cast<unsigned long>(pid));
        std::fclose(out);
        MoveFileExA("mailer.pid.tmp", "mailer.pid", MOVEFILE_REPLACE_EXISTING);
    }
    const char* wait = std::getenv("EMAILCLIENT_STAND_IN_MS");
    Sleep(wait && *wait ? static_cast<DWORD>(std::strtoul(wait, nullptr, 10)) : 60000);
    return 0;
}
