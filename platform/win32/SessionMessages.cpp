#include "platform/SessionMessages.h"

#include <windows.h>

namespace platform {

SessionMessage ClassifySessionMessage(const void* message) {
    const auto* msg = static_cast<const MSG*>(message);
    if (!msg)
        return SessionMessage::Other;
    switch (msg->message) {
    case WM_QUERYENDSESSION:
        return SessionMessage::QueryEnd;
    case WM_ENDSESSION:
        // wParam 0: another program refused, and the session goes on.
        return msg->wParam != 0 ? SessionMessage::End : SessionMessage::Other;
    default:
        return SessionMessage::Other;
    }
}

} // namespace platform
