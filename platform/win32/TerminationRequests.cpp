#include "platform/TerminationRequests.h"

#include <mutex>
#include <windows.h>

namespace platform {

namespace {

std::mutex CallbackMutex;
std::function<void()> Callback;

// Below the system's own bound for a console close event (5 seconds).
constexpr DWORD kEndingWaitMs = 4500;

// Set when the program has finished its ending (WatchTerminationRequests with
// an empty function); reset while a function is installed.
HANDLE EndingDone() {
    static const HANDLE done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    return done;
}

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
        // The process ends when this returns: the stopped work must first have
        // removed what it left half-written and saved the settings.
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && EndingDone())
            WaitForSingleObject(EndingDone(), kEndingWaitMs);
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
    if (EndingDone()) {
        if (install)
            ResetEvent(EndingDone());
        else
            SetEvent(EndingDone());
    }
    SetConsoleCtrlHandler(OnConsoleEvent, install ? TRUE : FALSE);
}

} // namespace platform
