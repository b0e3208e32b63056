/*
 * Takes the data folder's lock by polling: each round tries the lock file once, and a busy result
 * leads to reading the note its holder left there. The note's first line decides whether waiting
 * goes on, its second line names the holder to the user. Note writes that format and ParseNote
 * reads it, so the two must change together.
 */
#include "app/DataFolderLock.h"

#include "platform/Clock.h"

#include <string>

namespace {

constexpr char kTrayTag[] = "tray";
constexpr char kHeadlessTag[] = "headless";

// "tag\ntext": the first line tells the role, the second is for people.
std::string Note(TLockRole role) {
    const std::string pid = std::to_string(platform::CurrentProcessId());
    return role == TLockRole::TrayClient
               ? std::string(kTrayTag) + "\nthe tray client (process " + pid + ")"
               : std::string(kHeadlessTag) + "\nemailClient from the command line (process " + pid +
                     ")";
}

// A note without a line break is all tag: "tray" alone still counts as the tray client, with the
// general holder text. An empty note gives no tray client, so a waiting caller polls again instead
// of giving up.
void ParseNote(const std::string& note, TLockOutcome& outcome) {
    const auto newline = note.find('\n');
    const std::string tag = note.substr(0, newline);
    outcome.HolderIsTrayClient = tag == kTrayTag;
    outcome.Holder = newline == std::string::npos ? std::string() : note.substr(newline + 1);
    if (outcome.Holder.empty())
        outcome.Holder = "another emailClient";
}

} // namespace

// A plain join: "/data" without its final separator would give "/dataemailClient.lock", a file
// beside the folder.
std::string DataFolderLockPath(const std::string& dataFolder) {
    return dataFolder + "emailClient.lock";
}

TLockOutcome LockDataFolder(platform::FileLock& lock, const std::string& dataFolder, TLockRole role,
                            TLockWait wait, const std::function<void(const std::string&)>& waiting,
                            int pollMs) {
    const std::string path = DataFolderLockPath(dataFolder);
    const std::string note = Note(role);
    TLockOutcome outcome;
    bool told = false;
    for (;;) {
        try {
            switch (lock.TryAcquire(path, note)) {
            case platform::FileLock::Result::Acquired:
                outcome.Result = TLockOutcome::Held;
                return outcome;
            case platform::FileLock::Result::Failed:
                outcome.Result = TLockOutcome::Unlockable;
                outcome.Error = lock.Error();
                return outcome;
            case platform::FileLock::Result::Refused:
                outcome.Result = TLockOutcome::Refused;
                outcome.Error = lock.Error() + "; remove it, emailClient makes it again";
                return outcome;
            // This break leaves only the switch, not the loop.
            case platform::FileLock::Result::Busy:
                break;
            }
            outcome.Result = TLockOutcome::Busy;
            // The holder writes its note right after it took the lock: a
            // moment without one reads as "another emailClient".
            ParseNote(platform::ReadLockNote(path), outcome);
            // Judged anew each round: a tray client that takes the lock during the wait ends it.
            if (wait == TLockWait::GiveUp || outcome.HolderIsTrayClient)
                return outcome;
            if (!told && waiting) {
                waiting("Waiting for " + outcome.Holder + ", which uses the data folder " +
                        dataFolder + " ...");
                told = true;
            }
        } catch (const std::exception& e) {
            // Also catches what the waiting callback throws.
            outcome.Result = TLockOutcome::Unlockable;
            outcome.Error = e.what();
            return outcome;
        }
        platform::SleepMilliseconds(static_cast<std::uint32_t>(pollMs));
    }
}
