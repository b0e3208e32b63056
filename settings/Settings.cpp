#include "settings/Settings.h"

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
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
const char* const kRecipientUnlockKey = "Recipient Unlock";
const char* const kPartnerAddressKey = "Partner Address";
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
        if (platform::AsciiLower(s[i]) != platform::AsciiLower(prefix[i]))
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

// The most a settings file may hold. The real settings are a few kilobytes;
// a file far larger is no settings file, and reading one would slow every
// start of the program down.
constexpr std::uintmax_t kMostSettingsBytes = 4 * 1024 * 1024;

// Reads a whole settings file within the bound; false with the reason.
bool ReadBounded(const std::string& path, std::string& bytes, std::string& error) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(platform::FsPath(path), ec);
    if (!ec && size > kMostSettingsBytes) {
        error = "it holds " + std::to_string(size) + " bytes, more than a settings file may (" +
                std::to_string(kMostSettingsBytes / (1024 * 1024)) + " MB)";
        return false;
    }
    if (!platform::ReadWholeFile(path, bytes)) {
        error = platform::LastErrorText();
        return false;
    }
    if (bytes.size() > kMostSettingsBytes) {
        error = "it holds more than a settings file may (" +
                std::to_string(kMostSettingsBytes / (1024 * 1024)) + " MB)";
        return false;
    }
    return true;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A plain file as text (UTF-8). Editors on Windows save "Unicode" as UTF-16
// with a byte-order mark, in either order; that is turned into UTF-8. False
// with the reason when the bytes are no text: a zero byte (UTF-16 without its
// mark, a binary file) or UTF-16 that breaks off.
bool PlainFileAsText(const std::string& bytes, std::string& text, std::string& error) {
    const bool little = bytes.compare(0, 2, "\xFF\xFE") == 0;
    const bool big = bytes.compare(0, 2, "\xFE\xFF") == 0;
    if (!little && !big) {
        if (bytes.find('\0') != std::string::npos) {
            error = "it is not text (it holds zero bytes; UTF-16 needs its byte-order mark)";
            return false;
        }
        text = bytes;
        return true;
    }
    if (bytes.size() % 2 != 0) {
        error = "its UTF-16 text breaks off in the middle of a character";
        return false;
    }
    text.clear();
    auto unit = [&](size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return little ? (b << 8) | a : (a << 8) | b;
    };
    for (size_t i = 2; i < bytes.size(); i += 2) {
        std::uint32_t code = unit(i);
        if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size()) {
            const std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) {
            error = code == 0 ? "it is not text (it holds zero characters)"
                              : "its UTF-16 text holds a broken character";
            return false;
        }
        AppendUtf8(text, code);
    }
    return true;
}

// The settings text as it stands on disk: the scrambled file if there is one,
// else the plain file; empty when there is neither. The plain text never needs
// to be written to disk, so a crash can leave no half-written settings behind.
// False with the file and the reason when the file there cannot be read;
// plainNotText then tells that it is the plain file and its bytes are no
// settings text (it is to be kept aside, not read again).
bool ReadSettingsText(const std::string& iniPath, const std::string& scrambledPath,
                      std::string& text, bool& fromPlainFile, std::string& error,
                      bool* plainNotText = nullptr) {
    text.clear();
    fromPlainFile = false;
    if (plainNotText)
        *plainNotText = false;
    std::string bytes;
    if (FileExists(scrambledPath)) {
        if (!ReadBounded(scrambledPath, bytes, error)) {
            error = "Cannot read file \"" + scrambledPath + "\": " + error;
            return false;
        }
        ScramblerSetKey(ConfigFileKey);
        DescrambleString(JoinTextLines(bytes), text);
        return true;
    }
    if (FileExists(iniPath)) {
        std::error_code ec;
        const bool tooLarge = fs::file_size(platform::FsPath(iniPath), ec) > kMostSettingsBytes;
        std::string plain;
        if (!ReadBounded(iniPath, bytes, error) || !PlainFileAsText(bytes, plain, error)) {
            if (plainNotText)
                *plainNotText = tooLarge || !bytes.empty();
            error = "Cannot read file \"" + iniPath + "\": " + error;
            return false;
        }
        text = PlainFileText(plain);
        fromPlainFile = true;
    }
    return true;
}

// Renames the plain file to the first free "not-read" name beside it; the
// name, or empty with the reason in error.
std::string KeepAside(const std::string& iniPath, std::error_code& ec) {
    const fs::path plain = platform::FsPath(iniPath);
    const fs::path stem = plain.parent_path() / plain.stem();
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = stem;
        aside += n == 1 ? std::string(".not-read.ini") : ".not-read-" + std::to_string(n) + ".ini";
        if (fs::exists(aside, ec) || ec)
            continue;
        fs::rename(plain, aside, ec);
        if (ec)
            break;
        return platform::Utf8(aside);
    }
    return {};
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
    std::error_code ec;
    const std::string aside = KeepAside(iniPath, ec);
    if (!aside.empty()) {
        Notice("The settings file \"" + iniPath + "\" was not read: \"" +
               platform::Utf8(platform::FsPath(iniPath).filename().replace_extension(
                   ScrambledSettingsExtension)) +
               "\" beside it holds the settings. It is kept as \"" + aside + "\".");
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

// The stored retries. A value that cannot be read drops them: a day's
// transmission makes up for them, while a retry to a garbled address could not.
constexpr const char* kRetrySection = "PENDING RETRIES";
constexpr int kMaxPendingAddresses = MaxRecipients + 1;

std::string PendingLineKey(std::int32_t line, int address) {
    return (line == SingleMachineLine ? std::string("Single Machine")
                                      : "Line " + std::to_string(line)) +
           " Address " + std::to_string(address);
}

TPendingRetries ReadPendingRetries(const TIniFile& ini) {
    TPendingRetries r;
    const std::string failedAt = ini.ReadString(kRetrySection, "Failed At", "");
    if (failedAt.empty() || !platform::TryStoredStrToDateTime(failedAt, r.FailedAt))
        return {};
    r.Done = ini.ReadInteger(kRetrySection, "Retries Done", -1);
    if (r.Done < 0)
        return {};
    for (std::int32_t line = SingleMachineLine; line < MaxLines; ++line) {
        TPendingLine pending{line, {}};
        for (int n = 0; n < kMaxPendingAddresses; ++n) {
            const std::string address = ReadText(ini, kRetrySection, PendingLineKey(line, n), "");
            if (address.empty())
                break;
            pending.Addresses.push_back(address);
        }
        if (!pending.Addresses.empty())
            r.Lines.push_back(std::move(pending));
    }
    if (r.Lines.empty())
        return {};
    return r;
}

void WritePendingRetries(TIniFile& ini, const TPendingRetries& r) {
    for (const std::string& key : ini.ReadSection(kRetrySection))
        ini.DeleteKey(kRetrySection, key);
    if (r.Lines.empty())
        return;
    ini.WriteDateTime(kRetrySection, "Failed At", r.FailedAt);
    ini.WriteInteger(kRetrySection, "Retries Done", r.Done);
    for (const TPendingLine& line : r.Lines)
        for (std::size_t n = 0; n < line.Addresses.size() && n < kMaxPendingAddresses; ++n)
            WriteText(ini, kRetrySection, PendingLineKey(line.Line, static_cast<int>(n)),
                      line.Addresses[n]);
}

std::vector<std::int32_t> ReadRetryMinutes(const TIniFile& ini) {
    const std::vector<std::int32_t> defaults{15, 60, 240};
    if (!ini.ValueExists("GENERAL", "RetryMinutes"))
        return defaults;
    const std::string text = ini.ReadString("GENERAL", "RetryMinutes", "");
    std::vector<std::int32_t> value;
    if (ParseRetryMinutes(text, value))
        return value;
    Notice("The retry times \"" + text +
           "\" in the settings could not be read (minutes from 1 to 10080, ascending, separated "
           "by commas): the failed deliveries are retried after 15, 60 and 240 minutes.");
    return defaults;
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
    s.RetryMinutes = ReadRetryMinutes(ini);
    s.PendingRetries = ReadPendingRetries(ini);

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

    s.RecipientUnlockHash = ReadText(ini, "PASSWORDS", kRecipientUnlockKey, "");
    s.PartnerAddressHash = ReadText(ini, "PASSWORDS", kPartnerAddressKey, "");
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
    ini.WriteString("GENERAL", "RetryMinutes", RetryMinutesText(s.RetryMinutes));
    WritePendingRetries(ini, s.PendingRetries);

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
        WriteText(ini, "PASSWORDS", kRecipientUnlockKey, s.RecipientUnlockHash);
    if (s.PartnerAddressHash != StoredHashes.PartnerAddress)
        WriteText(ini, "PASSWORDS", kPartnerAddressKey, s.PartnerAddressHash);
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

TPendingRetries GetPendingRetries() {
    const auto lock = LockSettings();
    return Settings.PendingRetries;
}

std::vector<std::int32_t> GetRetryMinutes() {
    const auto lock = LockSettings();
    return Settings.RetryMinutes;
}

void SetPendingRetries(TPendingRetries value) {
    const auto lock = LockSettings();
    Settings.PendingRetries = std::move(value);
}

bool ParseRetryMinutes(const std::string& text, std::vector<std::int32_t>& value) {
    std::vector<std::int32_t> parsed;
    std::size_t start = 0;
    const bool blank = text.find_first_not_of(" \t") == std::string::npos;
    while (!blank && start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        const std::size_t first = part.find_first_not_of(" \t");
        const std::size_t last = part.find_last_not_of(" \t");
        part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            part.size() > 5)
            return false;
        const std::int32_t minutes = std::stoi(part);
        if (minutes < 1 || minutes > 7 * 24 * 60 || (!parsed.empty() && minutes <= parsed.back()))
            return false;
        parsed.push_back(minutes);
        start = end + 1;
    }
    value = std::move(parsed);
    return true;
}

std::string RetryMinutesText(const std::vector<std::int32_t>& value) {
    std::string text;
    for (std::int32_t minutes : value)
        text += (text.empty() ? "" : ",") + std::to_string(minutes);
    return text;
}

void SetSettingsNoticeSink(std::function<void(const std::string& line)> sink) {
    NoticeSink = std::move(sink);
}

void LoadSettings(const std::string& IniPath) {
    const std::string scrambledPath = ScrambledPathOf(IniPath);
    std::string text;
    bool fromPlainFile = false;
    std::string error;
    bool plainNotText = false;
    // An unreadable file reads as defaults, as a missing one does; nothing in
    // it is lost: it stays, or a plain file that is no settings text is kept
    // under a name of its own, and a save will not write over it.
    const bool readable =
        ReadSettingsText(IniPath, scrambledPath, text, fromPlainFile, error, &plainNotText);
    // Absent folder keys keep what the entries held: the read starts from the
    // settings as they are (the main thread reads them without the lock).
    TSettings loaded = Settings;
    ReadAll(TIniFile::FromText(readable ? text : std::string(), IniPath), loaded);
    loaded.SettingsFilePath = IniPath;
    {
        const auto lock = LockSettings();
        Settings = std::move(loaded);
    }

    if (!readable) {
        if (plainNotText) {
            std::error_code ec;
            const std::string aside = KeepAside(IniPath, ec);
            if (!aside.empty()) {
                Notice(error + ". It is kept as \"" + aside +
                       "\"; the settings are the defaults until they are set again.");
                return;
            }
        }
        Notice(error + ". The settings are the defaults for now; the file is left as it is.");
        return;
    }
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
    std::string error;
    if (!ReadSettingsText(iniPath, scrambledPath, text, fromPlainFile, error))
        throw std::runtime_error(error);
    TIniFile ini = TIniFile::FromText(text, iniPath);
    WriteAll(ini, s);
    WriteScrambledFile(scrambledPath, ini.Text());
    StoredHashes = {s.RecipientUnlockHash, s.PartnerAddressHash};
    if (fromPlainFile)
        RemoveFile(iniPath);
    else
        SetAsidePlainFile(iniPath, text);
}

void StoreServicePasswordHash(const std::string& IniPath, TServicePassword which,
                              const std::string& hash) {
    const std::string scrambledPath = ScrambledPathOf(IniPath);
    std::string text;
    bool fromPlainFile = false;
    std::string error;
    if (!ReadSettingsText(IniPath, scrambledPath, text, fromPlainFile, error))
        throw std::runtime_error(error);
    TIniFile ini = TIniFile::FromText(text, IniPath);
    WriteText(ini, "PASSWORDS",
              which == TServicePassword::RecipientUnlock ? kRecipientUnlockKey : kPartnerAddressKey,
              hash);
    WriteScrambledFile(scrambledPath, ini.Text());
    if (fromPlainFile)
        RemoveFile(IniPath);
    else
        SetAsidePlainFile(IniPath, text);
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
