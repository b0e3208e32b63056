// Windows only: gives a test process a console of its own.
#pragma once

#include <windows.h>

namespace test {

// The console host that AllocConsole starts inherits the process's inheritable
// handles, among them the test runner's output pipes. Under Wine a console
// host can outlive the test by minutes, and the runner then waits for its
// pipes to close until the test's time-out. The standard handles are made
// private to this process first, so a lingering host holds nothing of the
// runner's.
inline bool AllocOwnConsole() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    FreeConsole();
    return AllocConsole() != FALSE;
}

} // namespace test
