#pragma once

#include "platform/FileLock.h"

#include <functional>
#include <string>

// Two copies of the program never work on one data folder at once: the tray
// client, --transmit-now, --transmit-due and --test-email each hold the lock
// file emailClient.lock in the data folder while they run. The tray client
// holds it for its whole life, since it keeps the schedule itself.

enum class TLockRole {
    TrayClient,
    Headless, // a run from the command line, which ends by itself
};

enum class TLockWait {
    GiveUp,          // a holder of any kind: give up at once
    WaitForHeadless, // wait while a headless run holds it; give up on a tray client
};

struct TLockOutcome {
    // Refused: something other than a regular file (a link, a folder, a
    // device) stands where the lock file belongs; nothing may work there.
    enum Kind { Held, Busy, Unlockable, Refused } Result = Held;
    // Busy: the note of the holder ("the tray client (process 123)").
    std::string Holder;
    bool HolderIsTrayClient = false;
    // Unlockable: why the lock file cannot be used (a read-only data folder);
    // Refused: what stands there instead of it.
    std::string Error;
};

// The lock file of a data folder (which ends in the path separator).
std::string DataFolderLockPath(const std::string& dataFolder);

// Takes the lock for role. While it waits for a headless holder it calls
// waiting once with a line to tell the user. Never throws.
TLockOutcome LockDataFolder(platform::FileLock& lock, const std::string& dataFolder, TLockRole role,
                            TLockWait wait, const std::function<void(const std::string&)>& waiting,
                            int pollMs = 250);
