#include "platform/TerminationRequests.h"

#include <mutex>
#include <windows.h>

namespace platform {

namespace {

std::mutex CallbackMutex;
std::function<void()> Callback;

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(CallbackMutex);
            callback = Callback;
        }
        if (!callback)
            return FALSE;
        try {
            callback();
        } catch (...) {
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

void WatchTerminationRequests(std::function<void()> onRequest) {
    const bool install = static_cast<bool>(onRequest);
    {
        std::lock_guard<std::mutex> lock(CallbackMutex);
        Callback = std::move(onRequest);
    }
    SetConsoleCtrlHandler(OnConsoleEvent, install ? TRUE : FALSE);
}

} // namespace platform
