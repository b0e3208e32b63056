#pragma once

#include <functional>
#include <utility>

// A transport waiting for a mail server or a mail program must notice that the
// program is ending, or a quit waits for the server's time-outs. The
// transmission installs its stop request for the thread that sends; the
// transports look at it between short waits. Per thread, so a test e-mail or
// another thread is not stopped by a transmission's request.
inline std::function<bool()>& CurrentStopCheck() {
    thread_local std::function<bool()> check;
    return check;
}

// True when the work on this thread was asked to stop.
inline bool StopRequestedOnThisThread() {
    const std::function<bool()>& check = CurrentStopCheck();
    return check && check();
}

// Installs check for this thread while it lives, restoring the earlier one.
class TScopedStopCheck {
public:
    explicit TScopedStopCheck(std::function<bool()> check)
        : earlier_(std::exchange(CurrentStopCheck(), std::move(check))) {}
    ~TScopedStopCheck() { CurrentStopCheck() = std::move(earlier_); }
    TScopedStopCheck(const TScopedStopCheck&) = delete;
    TScopedStopCheck& operator=(const TScopedStopCheck&) = delete;

private:
    std::function<bool()> earlier_;
};
