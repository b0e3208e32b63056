/*
 * Turns termination signals into calls of a callback on an ordinary thread, where it may lock and
 * allocate. OnSignal writes a byte into WakePipe, and the detached Watch thread reads it and runs
 * the current Callback.
 */
#include "platform/TerminationRequests.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

std::mutex CallbackMutex;
std::function<void()> Callback;
int WakePipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
void OnSignal(int) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(WakePipe[1], &byte, 1);
    errno = saved;
}

void Watch() {
    for (;;) {
        char byte;
        const ssize_t n = read(WakePipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::function<void()> callback;
        {
            // Copied so that the callback runs without the lock and may itself call
            // WatchTerminationRequests without a deadlock.
            std::lock_guard<std::mutex> lock(CallbackMutex);
            callback = Callback;
        }
        if (callback) {
            try {
                callback();
            } catch (...) {
                // A failing hand-off must not end the watcher.
            }
        }
    }
}

bool StartWatcher() {
    if (pipe2(WakePipe, O_CLOEXEC) != 0)
        return false;
    // A full pipe already holds a request; the signal handler must not block.
    fcntl(WakePipe[1], F_SETFL, fcntl(WakePipe[1], F_GETFL) | O_NONBLOCK);
    std::thread(Watch).detach();
    return true;
}

} // namespace

void WatchTerminationRequests(std::function<void()> onRequest) {
    // Started once per process; a failed start is remembered and not tried again.
    static const bool watching = StartWatcher();
    // Worked out before the move below empties onRequest. Without a callback or watcher the
    // signals get their default action.
    const bool install = watching && onRequest;
    {
        std::lock_guard<std::mutex> lock(CallbackMutex);
        Callback = std::move(onRequest);
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = install ? OnSignal : SIG_DFL;
    for (int sig : kSignals)
        sigaction(sig, &action, nullptr);
}

} // namespace platform
