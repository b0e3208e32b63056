#include "platform/TerminationRequests.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <windows.h>

// The console's requests reach the watcher. Of the console events only the
// interrupt can be raised by a program (close, log-off and shutdown come from
// the system), and Wine 8 raises no CTRL_BREAK_EVENT (GenerateConsoleCtrlEvent
// fails with ERROR_INVALID_HANDLE), so the interrupt stands for them: all go
// through the one handler.

namespace {

bool WaitForCount(const std::atomic<int>& count, int expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load() < expected && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count.load() == expected;
}

TEST(TerminationRequests, ConsoleInterruptsReachTheWatcherInsteadOfEndingTheProcess) {
    // A console of the test's own: the test runner gives it pipes, and an
    // interrupt goes to every process attached to the console.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << "AllocConsole: error " << GetLastError();

    std::atomic<int> requests{0};
    platform::WatchTerminationRequests([&requests] { ++requests; });
    for (int expected = 1; expected <= 2; ++expected) {
        ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            << "GenerateConsoleCtrlEvent: error " << GetLastError();
        EXPECT_TRUE(WaitForCount(requests, expected)) << "requests: " << requests.load();
    }
    // Still here: the handler took the requests. Giving them back leaves the
    // default (the process ends), which is not tried here.
    platform::WatchTerminationRequests(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests.load(), 2);
}

} // namespace
