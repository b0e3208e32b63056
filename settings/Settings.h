#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The sending methods of "Sending Method".
enum : std::int32_t {
    MachineAccount = 0,
    SystemDefaultAccount = 1,
    SMTPRelayServer = 2,
};

// "Client Type": 0 serves SingleMachine, any other value serves Lines.
enum : std::int32_t {
    SingleMachineClient = 0,
    MultiMachineClient = 1,
};

constexpr int MaxFolders = 100;
constexpr int MaxLines = 5;
constexpr int MaxRecipients = 3;
constexpr int MaxFileFilters = 6;

// One machine line.
struct TCTPLineCFG {
    std::string Name;
    std::string Serial;
    bool Active = false; // for SingleMachine true after every load, never stored
    std::string CTPType;
    std::string TeamviewerID;
    std::array<std::string, MaxFolders> Folders; // an empty entry is no folder
    bool UseSubFolders = false;
};

// One file filter.
struct TFileFilter {
    std::int32_t Active = 0; // -1 not available, 0 available, 1 selected
    std::string Name;
    std::string Wildcard;
};

// The machine account's SMTP server; not shown by the set-up dialog.
struct TMachineAccountCFG {
    std::string Host;
    std::int32_t Port = 25;
    std::string User;
    std::string Password; // never written to a log
    std::string TLS;      // "auto", "off" or "required"
};

// The deliveries of one line that failed and wait for a retry. Line is the
// index into Lines, or SingleMachineLine.
struct TPendingLine {
    std::int32_t Line = -1;
    std::vector<std::string> Addresses; // recipients and the status server
    bool operator==(const TPendingLine&) const = default;
};
constexpr std::int32_t SingleMachineLine = -1;

// What the last transmission left to retry: nothing when Lines is empty.
struct TPendingRetries {
    double FailedAt = 0;    // the transmission that failed; the retries count from it
    std::int32_t Done = 0;  // retries carried out so far
    std::vector<TPendingLine> Lines;
    bool operator==(const TPendingRetries&) const = default;
};

// All settings. Texts hold UTF-8.
struct TSettings {
    std::string SettingsFilePath;
    std::string CustomerName;
    std::int32_t SendingMethod = 0;
    std::int32_t ClientType = 0;
    // [GENERAL] PackingPriority: "background" (the default) packs at the
    // lowest priority, so the machine's own programs never wait for it;
    // "normal" for a PC that has nothing else to do.
    bool PackInBackground = true;
    double LastDataSend = 0; // day count; 0 = never
    // Minutes after a failed transmission at which its failed deliveries are
    // retried, in ascending order; empty: never.
    std::vector<std::int32_t> RetryMinutes{15, 60, 240};
    TPendingRetries PendingRetries;
    std::string Location;
    std::string ContactName;
    std::string ContactPhone;
    std::string ContactEmail;
    std::array<bool, MaxRecipients> RecipientActive{};
    std::array<std::string, MaxRecipients> RecipientEmail;
    TCTPLineCFG SingleMachine;
    std::array<TCTPLineCFG, MaxLines> Lines;
    std::array<TFileFilter, MaxFileFilters> FileFilters;
    std::string RelayServerName;
    std::string RelayAliasSender;
    TMachineAccountCFG MachineAccountCFG;
    // The set-up dialog's expected passwords as salted hashes (setup/PasswordHash.h);
    // empty = no password set, nothing unlocks.
    std::string RecipientUnlockHash;
    std::string PartnerAddressHash;
};

// What LoadSettings gives a stored "Last Data Send" that no form reads: 31
// December 1899, long past, so the schedule transmits at once instead of
// waiting for a forced first transmission as it does for 0 ("never").
constexpr double OverdueDataSend = 1.0;

// The one settings object of the process.
//
// Thread contract. Settings belongs to the main (window) thread, which loads,
// saves and edits it. The main thread reads its fields directly, except
// LastDataSend, and changes any field only while it holds LockSettings().
// Every other thread leaves Settings alone: it works on a SettingsSnapshot()
// taken at the start of its task (one transmission, one test e-mail) and
// reads or writes LastDataSend only through GetLastDataSend and
// SetLastDataSend, and PendingRetries only through GetPendingRetries and
// SetPendingRetries. LoadSettings, SaveSettings and the snapshot take the lock
// themselves, so none of them may be called while it is held.
extern TSettings Settings;

[[nodiscard]] std::unique_lock<std::mutex> LockSettings();
TSettings SettingsSnapshot();
double GetLastDataSend();
void SetLastDataSend(double value);
TPendingRetries GetPendingRetries();
std::vector<std::int32_t> GetRetryMinutes();
void SetPendingRetries(TPendingRetries value);

// "RetryMinutes" as the settings file holds it: minutes separated by commas,
// each from 1 to 10080 (a week), ascending. False, with value untouched, for
// anything else; an empty text is no retries.
bool ParseRetryMinutes(const std::string& text, std::vector<std::int32_t>& value);
std::string RetryMinutesText(const std::vector<std::int32_t>& value);

// The settings file's name in the data folder; the settings are stored
// scrambled beside it, under the same stem with ScrambledSettingsExtension.
inline constexpr const char* SettingsFileName = "emailClient.ini";
inline constexpr const char* ScrambledSettingsExtension = ".eIni";

// The settings file of dataFolder (which ends in the path separator).
inline std::string SettingsFileIn(const std::string& dataFolder) {
    return dataFolder + SettingsFileName;
}

// Fills Settings from IniPath (stored scrambled beside it as ".eIni").
void LoadSettings(const std::string& IniPath);

// Writes Settings back to the file LoadSettings read. Throws std::runtime_error
// naming the file when the file system refuses a write; the settings on disk
// are then the ones from before the call.
void SaveSettings();

// The set-up dialog's service passwords, set by a separate run of the program.
enum class TServicePassword { RecipientUnlock, PartnerAddress };

// Stores one password hash (empty: none) over the settings as they are on disk
// at this moment, every other key left as it stands there, so that nothing a
// run made meanwhile (a transmission's date) is put back. Neither reads nor
// changes Settings. Throws std::runtime_error naming the file when it cannot
// be read or written; the file is then unchanged.
void StoreServicePasswordHash(const std::string& IniPath, TServicePassword which,
                              const std::string& hash);

// Where LoadSettings and SaveSettings tell what the user should know although
// nothing failed: a date that could not be read, a plain file that was set
// aside. The program passes its log; without a sink the lines are dropped.
// Main thread only.
void SetSettingsNoticeSink(std::function<void(const std::string& line)> sink);

// True when one of the file filters is selected (Active == 1).
bool AnyFileFilterActive(const TSettings& settings);
bool AnyFileFilterActive();
