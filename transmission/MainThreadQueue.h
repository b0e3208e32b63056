#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Calls from worker threads that must run on the main thread, served whenever
// the main thread looks (its event loop, or a wait loop of its own). Invoke
// blocks the worker until its call has run, or until the queue is closed: a
// main thread that stops serving never leaves a worker waiting for ever.
class TMainThreadQueue {
public:
    // wake is called (on the worker's thread) after each new call is queued, so
    // an event loop can schedule ServePending; may be empty.
    explicit TMainThreadQueue(std::function<void()> wake = {});
    ~TMainThreadQueue();

    // From any thread but the main one. True when fn ran on the main thread.
    bool Invoke(const std::function<void()>& fn);

    // On the main thread: runs the calls queued so far. Exceptions of a call
    // are caught and dropped, so the loop that serves it goes on.
    void ServePending();

    // On the main thread: waits up to timeoutMs for a call and serves it.
    // True when at least one call ran.
    bool ServeFor(std::uint32_t timeoutMs);

    // Refuses new calls and releases every waiting worker (their Invoke returns
    // false). Calls not yet run are dropped.
    void Close();
    bool Closed() const;

private:
    struct Call {
        std::function<void()> Fn;
        bool Done = false;
    };
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Call>> calls_;
    bool closed_ = false;
    std::function<void()> wake_;
};
