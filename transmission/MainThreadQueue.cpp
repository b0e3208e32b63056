/*
 * Hands a worker's function to the main thread and blocks the worker until it has run or the queue
 * closes. The list, the closed flag and each call's Done are guarded by mutex_, while the
 * functions run outside it. queued_ wakes the serving side, finished_ the workers.
 */
#include "transmission/MainThreadQueue.h"

#include <chrono>

TMainThreadQueue::TMainThreadQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

TMainThreadQueue::~TMainThreadQueue() {
    Close();
}

bool TMainThreadQueue::Invoke(const std::function<void()>& fn) {
    // Shared because ServePending or Close may drop the list's reference while this worker still
    // reads Done.
    auto call = std::make_shared<Call>();
    call->Fn = fn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        calls_.push_back(call);
    }
    queued_.notify_all();
    if (wake_)
        wake_();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return call->Done || closed_; });
    return call->Done;
}

void TMainThreadQueue::ServePending() {
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (calls_.empty())
                return;
            call = calls_.front();
            calls_.pop_front();
        }
        // Runs unlocked, so other workers can queue meanwhile; the loop serves those calls too.
        try {
            call->Fn();
        } catch (...) {
            // A failing call must not take the serving loop down with it.
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set after an exception as well, so Invoke returns true for a call that threw.
            call->Done = true;
        }
        finished_.notify_all();
    }
}

bool TMainThreadQueue::ServeFor(std::uint32_t timeoutMs) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!queued_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !calls_.empty() || closed_; }))
            return false;
        // Woken by Close with nothing to serve.
        if (calls_.empty())
            return false;
    }
    ServePending();
    return true;
}

void TMainThreadQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        calls_.clear();
    }
    queued_.notify_all();
    finished_.notify_all();
}

bool TMainThreadQueue::Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}
