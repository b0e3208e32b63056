#pragma once

#include <array>
#include <cstdint>
#include <string>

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

// All settings. Texts hold UTF-8.
struct TSettings {
    std::string SettingsFilePath;
    std::string CustomerName;
    std::int32_t SendingMethod = 0;
    std::int32_t ClientType = 0;
    double LastDataSend = 0; // day count; 0 = never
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

// The one settings object of the process. No lock: the main thread edits it,
// the transmission thread reads it and writes LastDataSend.
extern TSettings Settings;

// Fills Settings from IniPath (stored scrambled beside it as ".eIni").
void LoadSettings(const std::string& IniPath);

// Writes Settings back to the file LoadSettings read. Throws std::runtime_error
// naming the file when the file system refuses a write; the settings on disk
// are then the ones from before the call.
void SaveSettings();

// True when one of the file filters is selected (Active == 1).
bool AnyFileFilterActive();
