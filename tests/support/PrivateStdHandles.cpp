// Linked into every Windows test program. The console host that Windows (and
// Wine) starts for a console program run without a window, or for a new
// console, inherits the starting process's inheritable handles. A test's
// standard handles are the test runner's pipes; under Wine such a console host
// can outlive the test by minutes, and the runner then waits for the pipes to
// close until the test's time-out although the test has long passed. The
// programs a test starts get pipes of their own, so nothing needs the test's
// standard handles to be inherited.
#include <windows.h>

#include <initializer_list>

namespace {

[[maybe_unused]] const bool kStandardHandlesPrivate = [] {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    return true;
}();

} // namespace
