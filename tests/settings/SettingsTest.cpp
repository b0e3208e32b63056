#include "settings/Settings.h"

#include "TempDir.h"
#include "platform/DateTime.h"
#include "settings/IniFile.h"
#include "settings/Placeholders.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        platform::RegionalFormats r;
        r.ShortDateFormat = "dd/mm/yyyy";
        r.DateSeparator = '.';
        platform::SetRegional(r);
        Settings = TSettings{};
        ini = dir.Path("emailClient.ini");
        eini = dir.Path("emailClient.eIni");
    }

    // The settings text behind emailClient.eIni.
    std::string Descrambled() {
        const std::string bytes = dir.Read("emailClient.eIni");
        EXPECT_EQ(bytes.find_first_of("\r\n"), bytes.size() - 2) << "one scrambled line";
        ScramblerSetKey(ConfigFileKey);
        std::string text;
        DescrambleString(JoinTextLines(bytes), text);
        return text;
    }

    void WriteScrambled(const std::string& plain) {
        dir.Write("plain.tmp", plain);
        ScramblerSetKey(ConfigFileKey);
        ASSERT_TRUE(ScrambleTextFile(dir.Path("plain.tmp"), eini));
    }

    test::TempDir dir;
    std::string ini, eini;
};

TEST_F(SettingsFile, FirstStartGivesDefaultsAndMakesNoFileUntilSaved) {
    LoadSettings(ini);
    EXPECT_FALSE(dir.Exists("emailClient.eIni"));
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    const TSettings& s = Settings;
    EXPECT_EQ(s.SettingsFilePath, ini);
    EXPECT_EQ(s.CustomerName, "Unknown Customer");
    EXPECT_EQ(s.ContactPhone, "e.g. +00 01234 56789 ");
    EXPECT_EQ(s.ContactEmail, std::string("e.g. ") + ContactEmailExample + " ");
    EXPECT_EQ(s.RecipientEmail[2], PlaceholderAddress);
    EXPECT_FALSE(s.RecipientActive[0]);
    EXPECT_TRUE(s.SingleMachine.Active);
    EXPECT_EQ(s.SingleMachine.Name, "CTP1");
    EXPECT_EQ(s.Lines[4].Name, "CTPx");
    EXPECT_EQ(s.Lines[0].CTPType, "--NOT SET-- e.g. KORA 400 with Autoloader");
    EXPECT_EQ(s.FileFilters[3].Wildcard, "*.html");
    EXPECT_EQ(s.FileFilters[0].Active, 0);
    EXPECT_EQ(s.FileFilters[4].Active, -1); // "NOT ASSIGNED"
    EXPECT_EQ(s.LastDataSend, 0);
    EXPECT_EQ(s.MachineAccountCFG.Port, 25);
    EXPECT_EQ(s.MachineAccountCFG.TLS, "auto");
    EXPECT_FALSE(AnyFileFilterActive());

    SaveSettings();
    EXPECT_TRUE(dir.Exists("emailClient.eIni"));
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
}

TEST_F(SettingsFile, SaveWritesTheKeysInOrderAndKeepsUnknownText) {
    dir.Write("emailClient.ini", "[GENERAL]\r\n"
                                 "Customer Name=ACME Print\r\n"
                                 "Vendor Extra=stays\r\n"
                                 "[SINGLE MACHINE]\r\n"
                                 "Folder_00=C:\\old\r\n"
                                 "Folder_07=C:\\gone\r\n"
                                 "[MY OWN]\r\n"
                                 "Note=kept as it is\r\n");
    LoadSettings(ini);
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    ASSERT_TRUE(dir.Exists("emailClient.eIni"));
    EXPECT_EQ(Settings.SingleMachine.Folders[7], "C:\\gone");
    Settings.SingleMachine.Folders[7].clear();
    Settings.SingleMachine.Folders[2] = "C:\\new";
    Settings.LastDataSend = EncodeDateTime({2026, 12, 17, 9, 5, 0, 0});
    Settings.FileFilters[1].Active = 1;
    SaveSettings();

    const std::string text = Descrambled();
    const std::string expectedStart = "[GENERAL]\r\n"
                                      "Customer Name=ACME Print\r\n"
                                      "Vendor Extra=stays\r\n"
                                      "Sending Method=0\r\n"
                                      "Client Type=0\r\n"
                                      "Last Data Send=17.12.2026 09:05:00\r\n"
                                      "[SINGLE MACHINE]\r\n"
                                      "Name=CTP1\r\n"
                                      "Serial=--NOT SET--\r\n"
                                      "CTP Type=--NOT SET-- e.g. KORA 400 with Autoloader\r\n"
                                      "Teamviewer ID=--NOT SET--\r\n"
                                      "Use Sub Folders=0\r\n"
                                      "Folder_00=C:\\old\r\n"
                                      "Folder_02=C:\\new\r\n"
                                      "[MY OWN]\r\n"
                                      "Note=kept as it is\r\n"
                                      "[CUSTOMER CONTACT]\r\n"
                                      "Location=City/Country\r\n";
    EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(text.find("[LINE 4]\r\nName=CTPx\r\nActive=0\r\n"), std::string::npos);
    EXPECT_NE(
        text.find("Filter 1 Active=1\r\nFilter 1 Name=Log files\r\nFilter 1 Wildcard=*.log\r\n"),
        std::string::npos);
    EXPECT_NE(text.find("Filter 5 Active=-1\r\n"), std::string::npos);
    EXPECT_NE(text.find("[RECIPIENTS]\r\nAddress00 Active=0\r\nAddress00 Email="),
              std::string::npos);
    EXPECT_EQ(text.find("Folder_07"), std::string::npos);
    EXPECT_TRUE(AnyFileFilterActive());

    // And it loads back into the same entries.
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.SingleMachine.Folders[0], "C:\\old");
    EXPECT_EQ(Settings.SingleMachine.Folders[1], "");
    EXPECT_EQ(Settings.SingleMachine.Folders[2], "C:\\new");
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, EncodeDateTime({2026, 12, 17, 9, 5, 0, 0}));
}

TEST_F(SettingsFile, TheScrambledFileWinsOverAPlainOne) {
    WriteScrambled("[GENERAL]\r\nCustomer Name=From eIni\r\n");
    dir.Write("emailClient.ini", "[GENERAL]\r\nCustomer Name=From plain\r\n");
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "From eIni");
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    EXPECT_EQ(Descrambled(), "[GENERAL]\r\nCustomer Name=From eIni");
}

TEST_F(SettingsFile, LoadRules) {
    WriteScrambled("[general]\r\n"
                   "client type=2\r\n"
                   "Sending Method=$2\r\n"
                   "Last Data Send=12/17/2026\r\n"
                   "[FILE FILTER]\r\n"
                   "Filter 0 Active=1\r\n"
                   "Filter 0 Name=NOT ASSIGNED\r\n"
                   "Filter 4 Active=1\r\n"
                   "Filter 4 Name=not assigned\r\n"
                   "[MACHINE ACCOUNT]\r\n"
                   "Port=99999\r\n");
    Settings.Lines[1].Folders[5] = "kept from before";
    LoadSettings(ini);
    EXPECT_EQ(Settings.ClientType, 2);
    EXPECT_EQ(Settings.SendingMethod, 2);
    EXPECT_EQ(Settings.LastDataSend, 0) << "not a date under the regional settings";
    EXPECT_EQ(Settings.FileFilters[0].Active, -1);
    EXPECT_EQ(Settings.FileFilters[4].Active, 1) << "only the exact name counts";
    EXPECT_EQ(Settings.Lines[1].Folders[5], "kept from before")
        << "absent folder keys keep the entry";
    EXPECT_EQ(Settings.MachineAccountCFG.Port, 25);
}

TEST_F(SettingsFile, TextOutsideSevenBitSurvives) {
    LoadSettings(ini);
    const std::string names[] = {
        "M\xC3\xBCller Druck GmbH", // Müller
        "/data/Gr\xC3\xB6\xC3\x9F"
        "e/logs",                    // Größe
        "=?UTF-8?B?looks encoded?=", // a 7-bit text in the form of the encoding
        "tab\tand ~tilde",
    };
    Settings.CustomerName = names[0];
    Settings.Lines[2].Folders[0] = names[1];
    Settings.ContactName = names[2];
    Settings.Location = names[3];
    SaveSettings();
    const std::string text = Descrambled();
    for (unsigned char c : text)
        ASSERT_LT(c, 127);
    EXPECT_NE(text.find("Location=tab\tand ~tilde\r\n"), std::string::npos)
        << "7-bit text is stored as it is";
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, names[0]);
    EXPECT_EQ(Settings.Lines[2].Folders[0], names[1]);
    EXPECT_EQ(Settings.ContactName, names[2]);
    EXPECT_EQ(Settings.Location, names[3]);
}

TEST_F(SettingsFile, BadFilesGiveDefaultsAndLoseNothingOnSave) {
    struct Case {
        const char* name;
        std::string eIniBytes;
    } cases[] = {
        {"empty", ""},
        {"binary", std::string("\x00\x01\xFF\xFE garbage \x1A more", 20)},
        {"truncated", "\x7F\x80"},
        {"huge line", std::string(100000, 'Q') + "\r\n"},
    };
    for (const auto& c : cases) {
        Settings = TSettings{};
        dir.Write("emailClient.eIni", c.eIniBytes);
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "Unknown Customer") << c.name;
        EXPECT_EQ(Settings.SingleMachine.Name, "CTP1") << c.name;
        SaveSettings();
        Settings = TSettings{};
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "Unknown Customer") << c.name;
    }
    // A user's own lines in a plain file, without "=" or too long, survive.
    const std::string longValue(3000, 'v');
    dir.Write("emailClient.ini",
              "[GENERAL]\nCustomer Name=ACME\njust words\nLong=" + longValue + "\n");
    std::filesystem::remove(eini);
    LoadSettings(ini);
    SaveSettings();
    const std::string text = Descrambled();
    EXPECT_NE(text.find("just words\r\n"), std::string::npos);
    EXPECT_NE(text.find("Long=" + longValue), std::string::npos);
}

TEST_F(SettingsFile, ARunningClientKeepsAPasswordSetMeanwhile) {
    LoadSettings(ini); // the client starts without passwords
    const TSettings client = Settings;

    // A technician's separate run of the program sets one.
    const pid_t technician = fork();
    ASSERT_GE(technician, 0);
    if (technician == 0) {
        Settings = TSettings{};
        LoadSettings(ini);
        Settings.RecipientUnlockHash = "pbkdf2-new";
        SaveSettings();
        _exit(0);
    }
    int status = 0;
    waitpid(technician, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The client saves its own, older copy on closing.
    Settings = client;
    Settings.CustomerName = "Changed by the client";
    SaveSettings();

    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.RecipientUnlockHash, "pbkdf2-new");
    EXPECT_EQ(Settings.CustomerName, "Changed by the client");

    // A hash the client itself changes is written.
    Settings.PartnerAddressHash = "pbkdf2-partner";
    SaveSettings();
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.PartnerAddressHash, "pbkdf2-partner");
    EXPECT_EQ(Settings.RecipientUnlockHash, "pbkdf2-new");
}

TEST_F(SettingsFile, SaveBeforeLoadTouchesNothing) {
    Settings.SettingsFilePath.clear();
    SaveSettings();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST_F(SettingsFile, RefusedWriteReportsTheFileAndKeepsTheOldSettings) {
    LoadSettings(ini);
    Settings.CustomerName = "Old";
    SaveSettings();
    const std::string before = dir.Read("emailClient.eIni");
    // The file system refuses the new file (root ignores permission bits, so a
    // folder stands in the way instead).
    std::filesystem::create_directory(eini + ".new");
    Settings.CustomerName = "New";
    try {
        SaveSettings();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("emailClient.eIni"), std::string::npos) << e.what();
    }
    EXPECT_EQ(dir.Read("emailClient.eIni"), before);
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "Old");
}

// Saves in a child process until it is killed; the parent kills it at varying
// points and checks that the file always loads to one whole set of values.
TEST_F(SettingsFile, ASaveInterruptedAtAnyPointLeavesOldOrNew) {
    LoadSettings(ini);
    Settings.CustomerName = "Generation 0";
    for (auto& f : Settings.SingleMachine.Folders)
        f = "Generation 0 folder";
    SaveSettings();
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int g = 1;; ++g) {
                const std::string name = "Generation " + std::to_string(g);
                Settings.CustomerName = name;
                for (auto& f : Settings.SingleMachine.Folders)
                    f = name + " folder";
                try {
                    SaveSettings();
                } catch (...) {
                    _exit(3);
                }
            }
        }
        usleep(2000 + 1500 * round);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed by itself";
        Settings = TSettings{};
        LoadSettings(ini);
        const std::string& name = Settings.CustomerName;
        ASSERT_EQ(name.rfind("Generation ", 0), 0u) << "round " << round << ": " << name;
        for (const auto& f : Settings.SingleMachine.Folders)
            ASSERT_EQ(f, name + " folder") << "round " << round;
    }
}

TEST_F(SettingsFile, AWriteThatFailsHalfWayKeepsTheOldFile) {
    LoadSettings(ini);
    Settings.CustomerName = "Before";
    SaveSettings();
    const std::string before = dir.Read("emailClient.eIni");
    // In a child, files may not grow beyond 1 KiB: the new settings file stops
    // half-way, as on a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        Settings.CustomerName = "After";
        try {
            SaveSettings();
        } catch (const std::runtime_error&) {
            _exit(42);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the failed write was not reported";
    EXPECT_EQ(dir.Read("emailClient.eIni"), before);
    EXPECT_FALSE(dir.Exists("emailClient.eIni.new"));
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "Before");
}

} // namespace
