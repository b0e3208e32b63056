#include "app/TrayClient.h"

#include <cstdio>

// The build without Qt has the headless modes only.
int RunTrayClient(int&, char**, const std::string&) {
    std::fprintf(
        stderr,
        "emailClient: this build has no window; use --transmit-now or --test-email ADDRESS\n");
    return 2;
}
