#include "platform/Console.h"

#include "OwnConsole.h"

#include <gtest/gtest.h>
#include <windows.h>

// The tray client gives up a console that Windows made for it alone. Each case
// runs in a process of its own (the test runner starts one per case).

namespace {

DWORD ConsoleProcesses() {
    DWORD processes[4];
    return GetConsoleProcessList(processes, 4);
}

TEST(ReleaseOwnConsole, AConsoleOfTheProgramAloneIsClosed) {
    ASSERT_TRUE(test::AllocOwnConsole()) << "AllocConsole: error " << GetLastError();
    ASSERT_EQ(ConsoleProcesses(), 1u);
    const HWND window = GetConsoleWindow(); // none under Wine without a display

    platform::ReleaseOwnConsole();
    EXPECT_EQ(ConsoleProcesses(), 0u) << "still attached to a console";
    if (window) {
        EXPECT_FALSE(IsWindowVisible(window));
    }
}

} // namespace
