// The console's end requests on Windows (Ctrl+C here; Ctrl+Break, close,
// log-off and shutdown come the same way) reach the watcher on a thread of the
// system's, once each, and no longer once the watch is given up. The test
// process gets a console of its own to send the events to.
#include "platform/TerminationRequests.h"

#include "OwnConsole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <windows.h>

namespace {

std::atomic<int> FallbackCalls{0};

// Registered before the watcher's handler, so it is asked only when that one
// is gone; it keeps the event from ending the test program.
BOOL WINAPI Fallback(DWORD) {
    ++FallbackCalls;
    return TRUE;
}

class Requests {
public:
    void Note() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        thread_ = std::this_thread::get_id();
        changed_.notify_all();
    }
    // Waits for the n-th request; the limit is a safety net only.
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::thread::id thread_;
};

TEST(TerminationRequestsWindows, ConsoleEventsReachTheWatcherUntilTheWatchEnds) {
    // Under Wine the test inherits a console that takes no events: a fresh
    // one does.
    ASSERT_TRUE(test::AllocOwnConsole()) << GetLastError();
    ASSERT_TRUE(SetConsoleCtrlHandler(Fallback, TRUE));
    Requests requests;
    platform::WatchTerminationRequests([&] { requests.Note(); });

    // Ctrl+C twice: Wine sends Ctrl+Break only to a process group of its own.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    ASSERT_TRUE(requests.WaitFor(1));
    EXPECT_NE(requests.Thread(), std::this_thread::get_id());
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    ASSERT_TRUE(requests.WaitFor(2));
    EXPECT_EQ(FallbackCalls.load(), 0) << "the watcher's handler answers the events itself";

    // Given up: the next event goes past the watcher.
    platform::WatchTerminationRequests({});
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    for (int i = 0; i < 2000 && FallbackCalls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(FallbackCalls.load(), 1);
    EXPECT_EQ(requests.Count(), 2);
    SetConsoleCtrlHandler(Fallback, FALSE);
    // Wine's console host ends with its last client; kept, it would hold the
    // test runner's pipes long after this program ended.
    FreeConsole();
}

} // namespace
