#pragma once

#include <QAbstractNativeEventFilter>

#include <functional>

// Hands the window system's own session-end messages (Windows: log-off and
// shutdown) to onEnd before the toolkit handles them. Windows ends the process
// as soon as WM_ENDSESSION has been answered, and may send it without asking
// first: the settings must be saved right there, not from the event loop.
// onEnd runs on the main thread, possibly more than once for one session end
// (the message reaches every top-level window); it must not throw.
class TSessionEndFilter : public QAbstractNativeEventFilter {
public:
    explicit TSessionEndFilter(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<void()> onEnd_;
};
