#pragma once

#include <functional>

namespace platform {

// Requests of the operating system or the user's session to end the program
// without asking (POSIX: SIGTERM, SIGHUP and SIGINT, as sent at log-off or from
// a terminal; Windows: the console's close, log-off and shutdown events). The
// window's own session-end messages reach it through its toolkit.
//
// onRequest runs on a watcher thread of its own, once per request; it must only
// hand the request on to the main thread. An empty function gives the requests
// back their default handling (the process ends at once).
//
// Windows ends the process as soon as the handler of a console close, log-off
// or shutdown event returns; there the handler waits, a few seconds at most,
// until the program has finished its own ending, which it says by passing an
// empty function.
void WatchTerminationRequests(std::function<void()> onRequest);

} // namespace platform
