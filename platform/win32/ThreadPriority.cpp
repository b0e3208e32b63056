#include "platform/ThreadPriority.h"

#include <windows.h>

namespace platform {

bool MakeThreadBackground(std::string* reason) {
    if (SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN))
        return true;
    if (reason)
        *reason = "the thread's background mode cannot be set (error " +
                  std::to_string(GetLastError()) + ")";
    return false;
}

BackgroundScope::BackgroundScope(bool active) {
    // Fails when the thread is in background mode already; then the outer
    // owner ends it.
    active_ = active && SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
}

BackgroundScope::~BackgroundScope() {
    if (active_)
        SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
}

} // namespace platform
