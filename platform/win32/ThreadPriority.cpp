#include "platform/ThreadPriority.h"

#include <windows.h>

namespace platform {

namespace {

// ERROR_THREAD_MODE_ALREADY_BACKGROUND, which mingw-w64's headers lack.
constexpr DWORD kAlreadyBackground = 400;

// Background mode lowers processor, disk and memory priority at once. Where
// the system refuses it (Wine has no such mode), the processor priority
// alone is lowered.
bool BeginBackgroundMode() {
    return SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
}

} // namespace

bool MakeThreadBackground(std::string* reason) {
    if (BeginBackgroundMode())
        return true;
    const DWORD modeError = GetLastError();
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE))
        return true;
    if (reason)
        *reason = "the thread's background mode cannot be set (error " +
                  std::to_string(modeError) + "), nor its priority (error " +
                  std::to_string(GetLastError()) + ")";
    return false;
}

// saved_: 0 when nothing was changed, 1 when background mode was begun, 2
// when the thread priority was lowered instead (the old one in priority_).
BackgroundScope::BackgroundScope(bool active) {
    if (!active)
        return;
    if (BeginBackgroundMode()) {
        active_ = true;
        saved_ = 1;
        return;
    }
    // Already in background mode (an outer owner ends it), or no such mode.
    if (GetLastError() == kAlreadyBackground)
        return;
    priority_ = GetThreadPriority(GetCurrentThread());
    if (priority_ != THREAD_PRIORITY_ERROR_RETURN && priority_ > THREAD_PRIORITY_LOWEST &&
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST)) {
        active_ = true;
        saved_ = 2;
    }
}

BackgroundScope::~BackgroundScope() {
    if (!active_)
        return;
    if (saved_ == 1)
        SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    else
        SetThreadPriority(GetCurrentThread(), priority_);
}

} // namespace platform
