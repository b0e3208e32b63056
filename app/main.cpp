// Program entry. Options select the headless modes; the tray window comes with
// the GUI library.
#include "platform/Paths.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: emailClient [option]\n"
                 "  --help       show this text\n"
                 "  --version    show the program version\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("emailClient %s\n", EMAILCLIENT_VERSION_TEXT);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "emailClient: unknown option '%s'\n", argv[1]);
        PrintUsage(stderr);
        return 2;
    }
    std::printf("emailClient %s in %s\n", EMAILCLIENT_VERSION_TEXT, platform::ExecutableFolder().c_str());
    return 0;
}
