#include "settings/Settings.h"

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "settings/IniFile.h"
#include "settings/Placeholders.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

TSettings Settings;

namespace {

std::mutex SettingsMutex;
std::function<void(const std::string&)> NoticeSink;

void Notice(const std::string& line) {
    if (NoticeSink)
        NoticeSink(line);
}

namespace fs = std::filesystem;

const char* const kNotSet = "--NOT SET--";
const char* const kCtpTypeDefault = "--NOT SET-- e.g. KORA 400 with Autoloader";
const char* const kFilterNames[MaxFileFilters] = {"Text files", "Log files",    "INI files",
                                                  "HTML files", "NOT ASSIGNED", "NOT ASSIGNED"};
const char* const kFilterWildcards[MaxFileFilters] = {"*.txt", "*.log", "*.ini", "*.html", "", ""};

// --- Text outside 7-bit ASCII -------------------------------------------------
//
// Settings hold UTF-8, but the scrambler keeps only the codes 1..126 and turns
// every other byte into "~". A value holding such a byte (or a line break or the
// end-of-file code 26, which would cut the file) is therefore stored as the
// 7-bit word "=?UTF-8?B?" + Base64 of its bytes + "?=", the form of an RFC 2047
// encoded word. Every other value is stored byte for byte as it is, so files
// whose text is all 7-bit are exactly what earlier installations wrote and read.
// A 7-bit value that itself looks like such a word is wrapped as well, so that
// it reads back as itself.

const char* const kWordPrefix = "=?UTF-8?B?";
const char* const kWordSuffix = "?=";
const char* const kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool NeedsWord(const std::string& value) {
    for (unsigned char c : value)
        if (c == 0 || c == '\r' || c == '\n' || c == 26 || c > 126)
            return true;
    return StartsWithNoCase(value, kWordPrefix);
}

std::string EncodeValue(const std::string& value) {
    if (!NeedsWord(value))
        return value;
    std::string out = kWordPrefix;
    size_t i = 0;
    for (; i + 2 < value.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(value[i]) << 16) |
                           (static_cast<unsigned char>(value[i + 1]) << 8) |
                           static_cast<unsigned char>(value[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i < value.size()) {
        unsigned v = static_cast<unsigned char>(value[i]) << 16;
        if (i + 1 < value.size())
            v |= static_cast<unsigned char>(value[i + 1]) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < value.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out + kWordSuffix;
}

std::string DecodeValue(const std::string& stored) {
    const size_t prefix = std::char_traits<char>::length(kWordPrefix);
    if (!StartsWithNoCase(stored, kWordPrefix) || stored.size() < prefix + 2 ||
        stored.compare(stored.size() - 2, 2, kWordSuffix) != 0)
        return stored;
    const std::string body = stored.substr(prefix, stored.size() - prefix - 2);
    if (body.size() % 4 != 0)
        return stored;
    std::string out;
    for (size_t i = 0; i < body.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = body[i + k];
            const char* p = c ? std::char_traits<char>::find(kBase64, 64, c) : nullptr;
            if (c == '=' && i + 4 == body.size() && k >= 2) {
                ++pad;
                v <<= 6;
            } else if (p && pad == 0) {
                v = (v << 6) | static_cast<unsigned>(p - kBase64);
            } else {
                return stored; // not one of ours: keep the text as it stands
            }
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2)
            out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1)
            out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string ReadText(const TIniFile& ini, const std::string& section, const std::string& key,
                     const std::string& def) {
    return DecodeValue(ini.ReadString(section, key, EncodeValue(def)));
}

void WriteText(TIniFile& ini, const std::string& section, const std::string& key,
               const std::string& value) {
    ini.WriteString(section, key, EncodeValue(value));
}

// --- Key names ----------------------------------------------------------------

std::string TwoDigits(int n) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", n);
    return buffer;
}

std::string FolderKey(int n) {
    return "Folder_" + TwoDigits(n);
}
std::string RecipientKey(int n, const char* what) {
    return "Address" + TwoDigits(n) + " " + what;
}
std::string LineSection(int n) {
    return "LINE " + std::to_string(n);
}
std::string FilterKey(int n, const char* what) {
    return "Filter " + std::to_string(n) + " " + what;
}

// --- Files --------------------------------------------------------------------

std::string ScrambledPathOf(const std::string& iniPath) {
    fs::path p = platform::FsPath(iniPath);
    p.replace_extension(ScrambledSettingsExtension);
    return platform::Utf8(p);
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(platform::FsPath(path), ec);
}

void RemoveFile(const std::string& path) {
    std::error_code ec;
    fs::remove(platform::FsPath(path), ec);
}

// The text of a plain file as the scrambled file will hold it: its lines, with
// every value that holds text outside 7-bit ASCII in the lossless form the
// save writes, so that the scrambler, which keeps 7-bit text only, loses
// nothing of what somebody wrote into the file.
std::string PlainFileText(const std::string& bytes) {
    TIniFile ini = TIniFile::FromText(bytes);
    ini.TransformValues([](const std::string& value) {
        for (unsigned char c : value)
            if (c == 0 || c == 26 || c > 126)
                return EncodeValue(value);
        return value;
    });
    return ini.Text();
}

// The settings text as it stands on disk: the scrambled file if there is one,
// else the plain file; empty when there is neither. The plain text never needs
// to be written to disk, so a crash can leave no half-written settings behind.
bool ReadSettingsText(const std::string& iniPath, const std::string& scrambledPath,
                      std::string& text, bool& fromPlainFile) {
    text.clear();
    fromPlainFile = false;
    std::string bytes;
    if (FileExists(scrambledPath)) {
        if (!platform::ReadWholeFile(scrambledPath, bytes))
            return false;
        ScramblerSetKey(ConfigFileKey);
        DescrambleString(JoinTextLines(bytes), text);
        return true;
    }
    if (FileExists(iniPath)) {
        if (!platform::ReadWholeFile(iniPath, bytes))
            return false;
        text = PlainFileText(bytes);
        fromPlainFile = true;
    }
    return true;
}

// A plain file beside the scrambled one was not read. One that holds what the
// scrambled file holds is a copy left by an interrupted run and can go; any
// other was put there by someone and is kept under a name of its own.
void SetAsidePlainFile(const std::string& iniPath, const std::string& scrambledText) {
    if (!FileExists(iniPath))
        return;
    std::string bytes;
    if (platform::ReadWholeFile(iniPath, bytes) &&
        TIniFile::FromText(bytes).Text() == TIniFile::FromText(scrambledText).Text()) {
        RemoveFile(iniPath);
        return;
    }
    const fs::path plain = platform::FsPath(iniPath);
    const fs::path stem = plain.parent_path() / plain.stem();
    std::error_code ec;
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = stem;
        aside += n == 1 ? std::string(".not-read.ini") : ".not-read-" + std::to_string(n) + ".ini";
        if (fs::exists(aside, ec) || ec)
            continue;
        fs::rename(plain, aside, ec);
        if (ec)
            break;
        Notice("The settings file \"" + iniPath + "\" was not read: \"" +
               platform::Utf8(plain.filename().replace_extension(ScrambledSettingsExtension)) +
               "\" beside it holds the settings. It is kept as \"" + platform::Utf8(aside) + "\".");
        return;
    }
    Notice("The settings file \"" + iniPath + "\" was not read: the scrambled file beside it " +
           "holds the settings. It could not be renamed and stays where it is" +
           (ec ? ": " + ec.message() : std::string()) + ".");
}

// Scrambles the text into a new file beside the old one, forces it to disk and
// only then puts it in the old one's place: whatever happens on the way, the
// settings file is either the old one or the new one, never a cut one.
void WriteScrambledFile(const std::string& scrambledPath, const std::string& text) {
    ScramblerSetKey(ConfigFileKey);
    std::string scrambled;
    ScrambleString(text, scrambled);
    const std::string temporary = scrambledPath + ".new";
    std::string error;
    bool ok =
        platform::WriteOwnFile(temporary, scrambled + "\r\n", platform::WriteMode::Replace, &error);
    ok = ok && platform::FlushFileToDisk(temporary, &error) &&
         platform::ReplaceFileAtomically(temporary, scrambledPath, &error);
    if (!ok) {
        RemoveFile(temporary);
        throw std::runtime_error("Cannot write file \"" + scrambledPath + "\": " + error);
    }
}

void ReadLine(const TIniFile& ini, const std::string& section, TCTPLineCFG& line,
              bool isSingleMachine) {
    line.Name = ReadText(ini, section, "Name", isSingleMachine ? "CTP1" : "CTPx");
    if (isSingleMachine)
        line.Active = true;
    else
        line.Active = ini.ReadBool(section, "Active", false);
    line.Serial = ReadText(ini, section, "Serial", kNotSet);
    line.CTPType = ReadText(ini, section, "CTP Type", kCtpTypeDefault);
    line.TeamviewerID = ReadText(ini, section, "Teamviewer ID", kNotSet);
    line.UseSubFolders = ini.ReadBool(section, "Use Sub Folders", false);
    for (int n = 0; n < MaxFolders; ++n) {
        const std::string key = FolderKey(n);
        if (ini.ValueExists(section, key))
            line.Folders[n] = ReadText(ini, section, key, "");
    }
}

void WriteLine(TIniFile& ini, const std::string& section, const TCTPLineCFG& line,
               bool isSingleMachine) {
    WriteText(ini, section, "Name", line.Name);
    if (!isSingleMachine)
        ini.WriteBool(section, "Active", line.Active);
    WriteText(ini, section, "Serial", line.Serial);
    WriteText(ini, section, "CTP Type", line.CTPType);
    WriteText(ini, section, "Teamviewer ID", line.TeamviewerID);
    ini.WriteBool(section, "Use Sub Folders", line.UseSubFolders);
    for (int n = 0; n < MaxFolders; ++n)
        ini.DeleteKey(section, FolderKey(n));
    for (int n = 0; n < MaxFolders; ++n)
        if (!line.Folders[n].empty())
            WriteText(ini, section, FolderKey(n), line.Folders[n]);
}

// The password hashes as last read from or written to the file. The service
// technician sets them with a separate run of the program while the client may
// be running: a save of the client writes a hash only when its own copy changed,
// so it never puts back the old one over a new one.
struct TStoredHashes {
    std::string RecipientUnlock;
    std::string PartnerAddress;
};
TStoredHashes StoredHashes;

// "Last Data Send": absent or empty is 0, never transmitted. A date that no
// form reads must not stop the schedule: it counts as long past.
double ReadLastDataSend(const TIniFile& ini) {
    const std::string text = ini.ReadString("GENERAL", "Last Data Send", "");
    double value = 0;
    if (text.empty() || platform::TryStoredStrToDateTime(text, value))
        return value;
    Notice("The date of the last transmission \"" + text +
           "\" in the settings could not be read: a transmission is due now.");
    return OverdueDataSend;
}

// Only "normal" (in any case) packs at normal priority; anything else is the
// safe default for a machine line.
bool ReadPackingPriority(const TIniFile& ini) {
    std::string text = ini.ReadString("GENERAL", "PackingPriority", "background");
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (text == "normal")
        return false;
    if (text != "background")
        Notice("The packing priority \"" + text +
               "\" in the settings is neither background nor normal: packing runs in the "
               "background.");
    return true;
}

void ReadAll(const TIniFile& ini, TSettings& s) {
    s.CustomerName = ReadText(ini, "GENERAL", "Customer Name", "Unknown Customer");
    s.SendingMethod = ini.ReadInteger("GENERAL", "Sending Method", 0);
    s.ClientType = ini.ReadInteger("GENERAL", "Client Type", 0);
    s.PackInBackground = ReadPackingPriority(ini);
    s.LastDataSend = ReadLastDataSend(ini);

    s.Location = ReadText(ini, "CUSTOMER CONTACT", "Location", "City/Country");
    s.ContactName = ReadText(ini, "CUSTOMER CONTACT", "Name", "Mr./Mrs. YourName");
    s.ContactPhone = ReadText(ini, "CUSTOMER CONTACT", "Phone", "e.g. +00 01234 56789 ");
    s.ContactEmail = ReadText(ini, "CUSTOMER CONTACT", "Email",
                              std::string("e.g. ") + ContactEmailExample + " ");

    for (int n = 0; n < MaxRecipients; ++n) {
        s.RecipientActive[n] = ini.ReadBool("RECIPIENTS", RecipientKey(n, "Active"), false);
        s.RecipientEmail[n] =
            ReadText(ini, "RECIPIENTS", RecipientKey(n, "Email"), PlaceholderAddress);
    }

    ReadLine(ini, "SINGLE MACHINE", s.SingleMachine, true);
    for (int n = 0; n < MaxLines; ++n)
        ReadLine(ini, LineSection(n), s.Lines[n], false);

    for (int n = 0; n < MaxFileFilters; ++n) {
        TFileFilter& f = s.FileFilters[n];
        f.Active = ini.ReadInteger("FILE FILTER", FilterKey(n, "Active"), 0);
        f.Name = ReadText(ini, "FILE FILTER", FilterKey(n, "Name"), kFilterNames[n]);
        f.Wildcard = ReadText(ini, "FILE FILTER", FilterKey(n, "Wildcard"), kFilterWildcards[n]);
    }
    for (TFileFilter& f : s.FileFilters)
        if (f.Name == "NOT ASSIGNED")
            f.Active = -1;

    s.RelayServerName = ReadText(ini, "SMTP RELAY SERVER", "Server Name", RelayServerPlaceholder);
    s.RelayAliasSender =
        ReadText(ini, "SMTP RELAY SERVER", "Alias Sender Address", RelayAliasSenderPlaceholder);

    TMachineAccountCFG& m = s.MachineAccountCFG;
    m.Host = ReadText(ini, "MACHINE ACCOUNT", "Host", "");
    m.Port = ini.ReadInteger("MACHINE ACCOUNT", "Port", 25);
    if (m.Port < 1 || m.Port > 65535)
        m.Port = 25;
    m.User = ReadText(ini, "MACHINE ACCOUNT", "User", "");
    m.Password = ReadText(ini, "MACHINE ACCOUNT", "Password", "");
    m.TLS = ReadText(ini, "MACHINE ACCOUNT", "TLS", "auto");

    s.RecipientUnlockHash = ReadText(ini, "PASSWORDS", "Recipient Unlock", "");
    s.PartnerAddressHash = ReadText(ini, "PASSWORDS", "Partner Address", "");
    StoredHashes = {s.RecipientUnlockHash, s.PartnerAddressHash};
}

void WriteAll(TIniFile& ini, const TSettings& s) {
    WriteText(ini, "GENERAL", "Customer Name", s.CustomerName);
    ini.WriteInteger("GENERAL", "Sending Method", s.SendingMethod);
    ini.WriteInteger("GENERAL", "Client Type", s.ClientType);
    // The key is written once a PC deviates from the default, and kept then.
    if (!s.PackInBackground || ini.ValueExists("GENERAL", "PackingPriority"))
        ini.WriteString("GENERAL", "PackingPriority", s.PackInBackground ? "background" : "normal");
    ini.WriteDateTime("GENERAL", "Last Data Send", s.LastDataSend);

    WriteText(ini, "CUSTOMER CONTACT", "Location", s.Location);
    WriteText(ini, "CUSTOMER CONTACT", "Name", s.ContactName);
    WriteText(ini, "CUSTOMER CONTACT", "Phone", s.ContactPhone);
    WriteText(ini, "CUSTOMER CONTACT", "Email", s.ContactEmail);

    for (int n = 0; n < MaxRecipients; ++n) {
        ini.WriteBool("RECIPIENTS", RecipientKey(n, "Active"), s.RecipientActive[n]);
        WriteText(ini, "RECIPIENTS", RecipientKey(n, "Email"), s.RecipientEmail[n]);
    }

    WriteLine(ini, "SINGLE MACHINE", s.SingleMachine, true);
    for (int n = 0; n < MaxLines; ++n)
        WriteLine(ini, LineSection(n), s.Lines[n], false);

    for (int n = 0; n < MaxFileFilters; ++n) {
        const TFileFilter& f = s.FileFilters[n];
        ini.WriteInteger("FILE FILTER", FilterKey(n, "Active"), f.Active);
        WriteText(ini, "FILE FILTER", FilterKey(n, "Name"), f.Name);
        WriteText(ini, "FILE FILTER", FilterKey(n, "Wildcard"), f.Wildcard);
    }

    WriteText(ini, "SMTP RELAY SERVER", "Server Name", s.RelayServerName);
    WriteText(ini, "SMTP RELAY SERVER", "Alias Sender Address", s.RelayAliasSender);

    const TMachineAccountCFG& m = s.MachineAccountCFG;
    WriteText(ini, "MACHINE ACCOUNT", "Host", m.Host);
    ini.WriteInteger("MACHINE ACCOUNT", "Port", m.Port);
    WriteText(ini, "MACHINE ACCOUNT", "User", m.User);
    WriteText(ini, "MACHINE ACCOUNT", "Password", m.Password);
    WriteText(ini, "MACHINE ACCOUNT", "TLS", m.TLS);

    if (s.RecipientUnlockHash != StoredHashes.RecipientUnlock)
        WriteText(ini, "PASSWORDS", "Recipient Unlock", s.RecipientUnlockHash);
    if (s.PartnerAddressHash != StoredHashes.PartnerAddress)
        WriteText(ini, "PASSWORDS", "Partner Address", s.PartnerAddressHash);
}

} // namespace

std::unique_lock<std::mutex> LockSettings() {
    return std::unique_lock<std::mutex>(SettingsMutex);
}

TSettings SettingsSnapshot() {
    const auto lock = LockSettings();
    return Settings;
}

double GetLastDataSend() {
    const auto lock = LockSettings();
    return Settings.LastDataSend;
}

void SetLastDataSend(double value) {
    const auto lock = LockSettings();
    Settings.LastDataSend = value;
}

void SetSettingsNoticeSink(std::function<void(const std::string& line)> sink) {
    NoticeSink = std::move(sink);
}

void LoadSettings(const std::string& IniPath) {
    const std::string scrambledPath = ScrambledPathOf(IniPath);
    std::string text;
    bool fromPlainFile = false;
    // An unreadable file reads as defaults, as a missing one does; it is left
    // alone, so nothing in it is lost.
    const bool readable = ReadSettingsText(IniPath, scrambledPath, text, fromPlainFile);
    // Absent folder keys keep what the entries held: the read starts from the
    // settings as they are (the main thread reads them without the lock).
    TSettings loaded = Settings;
    ReadAll(TIniFile::FromText(readable ? text : std::string(), IniPath), loaded);
    loaded.SettingsFilePath = IniPath;
    {
        const auto lock = LockSettings();
        Settings = std::move(loaded);
    }

    if (!readable)
        return;
    try {
        if (fromPlainFile) {
            WriteScrambledFile(scrambledPath, text);
            RemoveFile(IniPath);
        } else {
            SetAsidePlainFile(IniPath, text);
        }
    } catch (const std::exception&) {
        // The plain file stays, so the next start reads it again.
    }
}

void SaveSettings() {
    const TSettings s = SettingsSnapshot();
    if (s.SettingsFilePath.empty())
        return;
    const std::string& iniPath = s.SettingsFilePath;
    const std::string scrambledPath = ScrambledPathOf(iniPath);
    std::string text;
    bool fromPlainFile = false;
    if (!ReadSettingsText(iniPath, scrambledPath, text, fromPlainFile))
        throw std::runtime_error("Cannot read file \"" +
                                 (FileExists(scrambledPath) ? scrambledPath : iniPath) +
                                 "\": " + platform::LastErrorText());
    TIniFile ini = TIniFile::FromText(text, iniPath);
    WriteAll(ini, s);
    WriteScrambledFile(scrambledPath, ini.Text());
    StoredHashes = {s.RecipientUnlockHash, s.PartnerAddressHash};
    if (fromPlainFile)
        RemoveFile(iniPath);
    else
        SetAsidePlainFile(iniPath, text);
}

bool AnyFileFilterActive(const TSettings& settings) {
    for (const TFileFilter& f : settings.FileFilters)
        if (f.Active == 1)
            return true;
    return false;
}

bool AnyFileFilterActive() {
    return AnyFileFilterActive(Settings);
}
