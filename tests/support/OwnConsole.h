// Windows only: gives a test process a console of its own.
#pragma once

#include <windows.h>

namespace test {

// The test runner's pipes are kept from the new console's host by
// PrivateStdHandles.cpp, linked into every Windows test program.
inline bool AllocOwnConsole() {
    FreeConsole();
    return AllocConsole() != FALSE;
}

} // namespace test
