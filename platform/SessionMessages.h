#pragma once

namespace platform {

// The end of the user's session as the window system tells it to a window:
// Windows sends WM_QUERYENDSESSION before a log-off or shutdown and
// WM_ENDSESSION when it goes ahead (or not). Elsewhere the session manager
// speaks through the toolkit, and no native message means this.
enum class SessionMessage {
    Other,       // anything else, or the end was called off
    QueryEnd,    // the session is about to end; the program may still save
    End,         // the session ends now; the process dies once this returns
};

// message is the native message the toolkit's native event filter hands on
// (on Windows always an MSG).
SessionMessage ClassifySessionMessage(const void* message);

} // namespace platform
