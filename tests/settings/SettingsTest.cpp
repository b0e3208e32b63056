/*
 * Checks loading and saving of the program's settings, from file bytes to the global Settings
 * object and back. A test typically writes a plain emailClient.ini or a scrambled
 * emailClient.eIni, calls LoadSettings, changes Settings, calls SaveSettings and looks at the
 * descrambled text or loads again. LoadSettings has to come first, because it records the path
 * that SaveSettings writes to. Settings, the regional formats, the scrambler key and the notice
 * sink are shared by the whole process, so the fixture or the test sets them anew. Tests of
 * interrupted and concurrent saves fork child processes and need a POSIX system.
 */
#include "settings/Settings.h"

#include "ScopedLocale.h"
#include "TempDir.h"
#include "platform/DateTime.h"
#include "settings/IniFile.h"
#include "settings/Placeholders.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"

#include <cctype>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives each test its own folder, fixed day.month.year formats and fresh settings, and collects
// the notices that loading and saving send out. The helpers cross between the scrambled file and
// its plain text.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        platform::RegionalFormats r;
        r.ShortDateFormat = "dd/mm/yyyy";
        r.DateSeparator = '.';
        platform::SetRegional(r);
        // Loading keeps folder entries whose keys are absent, so values from an earlier test would
        // show through without this reset.
        Settings = TSettings{};
        ini = dir.Path("emailClient.ini");
        eini = dir.Path("emailClient.eIni");
        // The sink captures this fixture, so it must not outlive it; TearDown replaces it with an
        // empty one.
        SetSettingsNoticeSink([this](const std::string& line) { notices.push_back(line); });
    }
    void TearDown() override { SetSettingsNoticeSink({}); }

    // The settings text behind emailClient.eIni.
    std::string Descrambled() {
        const std::string bytes = dir.Read("emailClient.eIni");
        // The first line break has to be the final CR LF, two bytes before the end; an earlier one
        // would mean more than one line.
        EXPECT_EQ(bytes.find_first_of("\r\n"), bytes.size() - 2) << "one scrambled line";
        // Installed again on each call, since the key is process-wide and this helper cannot know
        // which one is in force.
        ScramblerSetKey(ConfigFileKey);
        std::string text;
        DescrambleString(JoinTextLines(bytes), text);
        return text;
    }

    // Makes a scrambled file as a test's starting point. The plain text goes through plain.tmp, a
    // name the settings code does not look for, so it is not taken for a plain settings file. A
    // failed assertion here leaves only this helper, and the calling test goes on.
    void WriteScrambled(const std::string& plain) {
        dir.Write("plain.tmp", plain);
        ScramblerSetKey(ConfigFileKey);
        ASSERT_TRUE(ScrambleTextFile(dir.Path("plain.tmp"), eini));
    }

    test::TempDir dir;
    std::string ini, eini;
    std::vector<std::string> notices;
};

// The regional formats of a locale (scripts/install-deps.sh generates them).
bool RegionalOf(const char* locale, platform::RegionalFormats& formats) {
    // Serves only to find out whether the locale is installed: newlocale answers null if it is
    // not, and formats then stays untouched. The object is released at once.
    locale_t l = newlocale(LC_TIME_MASK, locale, static_cast<locale_t>(nullptr));
    if (!l)
        return false;
    freelocale(l);
    // The formats are read while the environment names the wanted locale; the scope ends with this
    // function.
    test::ScopedLocaleEnv env(locale);
    formats = platform::ReadRegionalFromSystem();
    return true;
}

// The reads below also pin the default values, down to the trailing spaces in the example texts.
// Loading alone leaves the folder empty, and the first save creates only the scrambled file.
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
    // Active has three states: 1 is on, 0 is off and -1 marks a filter slot without an assignment.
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

// Loading a plain file converts it at once: the scrambled file appears and the plain one goes. The
// save then has to merge the settings into the user's text, keeping lines and sections it does not
// know.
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
    // An emptied folder must lose its key in the file; if Folder_07 stayed, the old folder would
    // return on the next load.
    Settings.SingleMachine.Folders[7].clear();
    Settings.SingleMachine.Folders[2] = "C:\\new";
    Settings.LastDataSend = platform::EncodeDateTime({2026, 12, 17, 9, 5, 0, 0});
    Settings.FileFilters[1].Active = 1;
    SaveSettings();

    // Known keys missing from a section are added to it, and sections the file lacks go after the
    // user's own [MY OWN]. The folder keys end up behind the other machine keys although Folder_00
    // came first in the plain file.
    const std::string text = Descrambled();
    const std::string expectedStart = "[GENERAL]\r\n"
                                      "Customer Name=ACME Print\r\n"
                                      "Vendor Extra=stays\r\n"
                                      "Sending Method=0\r\n"
                                      "Client Type=0\r\n"
                                      "Last Data Send=17.12.2026 09:05:00\r\n"
                                      "RetryMinutes=15,60,240\r\n"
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
    // Only the start is compared in full, since many more default sections follow; the searches
    // below pick out single spots from those.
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
    // Folder_01 has no key in the file, so the gap between entries 0 and 2 survives: folders are
    // stored by index and not moved up.
    EXPECT_EQ(Settings.SingleMachine.Folders[1], "");
    EXPECT_EQ(Settings.SingleMachine.Folders[2], "C:\\new");
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, platform::EncodeDateTime({2026, 12, 17, 9, 5, 0, 0}));
}

// When both files exist, the scrambled one supplies the values and the plain one is renamed, never
// merged. The new name gets a number when it is taken, so an earlier kept file is not overwritten,
// and each file kept aside causes one notice.
TEST_F(SettingsFile, TheScrambledFileWinsOverAPlainOneThatIsKeptAside) {
    WriteScrambled("[GENERAL]\r\nCustomer Name=From eIni\r\n");
    const std::string plain = "[GENERAL]\r\nCustomer Name=From plain\r\n";
    dir.Write("emailClient.ini", plain);
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "From eIni");
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    // Loading by itself adds no default keys to the scrambled file; it still holds just the two
    // lines.
    EXPECT_EQ(Descrambled(), "[GENERAL]\r\nCustomer Name=From eIni");
    EXPECT_EQ(dir.Read("emailClient.not-read.ini"), plain) << "the user's file is not lost";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(dir.Path("emailClient.not-read.ini")), std::string::npos)
        << notices[0];

    // One dropped in while the program runs is kept aside by the next save.
    dir.Write("emailClient.ini", "[GENERAL]\r\nCustomer Name=Second\r\n");
    SaveSettings();
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    EXPECT_EQ(dir.Read("emailClient.not-read-2.ini"), "[GENERAL]\r\nCustomer Name=Second\r\n");
    EXPECT_EQ(dir.Read("emailClient.not-read.ini"), plain);
    EXPECT_EQ(notices.size(), 2u);

    // A plain copy of what the scrambled file holds, left by an interrupted
    // run, only goes.
    dir.Write("emailClient.ini", Descrambled() + "\r\n");
    LoadSettings(ini);
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    EXPECT_FALSE(dir.Exists("emailClient.not-read-3.ini"));
    EXPECT_EQ(notices.size(), 2u);
}

// Each line of this file tests one rule: names match in any letter case, $2 is hexadecimal, and
// port 99999 lies beyond 65535 and gives way to the default 25. A filter named exactly NOT
// ASSIGNED becomes -1 even though the file says Active=1.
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
    // Set before the load and without a reset, to show that an absent folder key does not clear
    // the entry.
    Settings.Lines[1].Folders[5] = "kept from before";
    LoadSettings(ini);
    EXPECT_EQ(Settings.ClientType, 2);
    EXPECT_EQ(Settings.SendingMethod, 2);
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, platform::EncodeDateTime({2026, 12, 17, 0, 0, 0, 0}))
        << "a month/day/year date read under day.month.year settings";
    EXPECT_EQ(Settings.FileFilters[0].Active, -1);
    EXPECT_EQ(Settings.FileFilters[4].Active, 1) << "only the exact name counts";
    EXPECT_EQ(Settings.Lines[1].Folders[5], "kept from before")
        << "absent folder keys keep the entry";
    EXPECT_EQ(Settings.MachineAccountCFG.Port, 25);
}

// The scrambler turns each code above 126 into a tilde, so such text has to be encoded before it
// is scrambled. Text that merely looks encoded has to come back literally.
TEST_F(SettingsFile, TextOutsideSevenBitSurvives) {
    LoadSettings(ini);
    // The folder name is split after \x9F because the following e would otherwise be read as part
    // of the hex escape.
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
    // A byte of 127 or more in the stored text would mean that a value had bypassed the encoding.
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

// Damaged scrambled files must neither stop the load nor block the next save. After the save, a
// second load shows that the damaged content was replaced by a readable file.
TEST_F(SettingsFile, BadFilesGiveDefaultsAndLoseNothingOnSave) {
    struct Case {
        const char* name;
        // The binary case passes its length because the text starts with a zero byte; without the
        // length the string would be empty.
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
    // The loop above left a scrambled file, which would win over the plain one and have it put
    // aside unread.
    std::filesystem::remove(eini);
    LoadSettings(ini);
    SaveSettings();
    const std::string text = Descrambled();
    EXPECT_NE(text.find("just words\r\n"), std::string::npos);
    // The value has 3000 characters, more than the 2047 that a read returns. It survives because
    // saving works on the file's lines, not on values that were read.
    EXPECT_NE(text.find("Long=" + longValue), std::string::npos);
}

// Two processes share one settings file, each with its own copy in memory. A save must write a
// password hash only if this process changed it; otherwise the hash in the file stands. Other
// values, such as the customer name, come from the process that saves.
TEST_F(SettingsFile, ARunningClientKeepsAPasswordSetMeanwhile) {
    LoadSettings(ini); // the client starts without passwords
    // Kept as the client's view from before the technician's change, with no unlock hash in it.
    const TSettings client = Settings;

    // A technician's separate run of the program sets one.
    const pid_t technician = fork();
    ASSERT_GE(technician, 0);
    if (technician == 0) {
        Settings = TSettings{};
        LoadSettings(ini);
        Settings.RecipientUnlockHash = "pbkdf2-new";
        SaveSettings();
        // Ends the child here, so that it neither goes on with the parent's test nor runs the
        // parent's exit handlers.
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

// Without a path from LoadSettings there is nowhere to write, so the save returns quietly instead
// of throwing.
TEST_F(SettingsFile, SaveBeforeLoadTouchesNothing) {
    Settings.SettingsFilePath.clear();
    SaveSettings();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A save first writes emailClient.eIni.new beside the real file. If that fails, the error names
// the settings file, and the old file stays as it was because it has not been touched yet.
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
    // The comparison is by bytes, so even a rewrite with equal values would need the same
    // scrambled result.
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
    // The name and all folders carry the same generation number, so a file mixed from two saves
    // would show as a mismatch.
    Settings.CustomerName = "Generation 0";
    for (auto& f : Settings.SingleMachine.Folders)
        f = "Generation 0 folder";
    SaveSettings();
    for (int round = 0; round < 20; ++round) {
        // The child begins with a copy of the settings loaded last and saves without a pause, so
        // the kill is likely to hit a save under way.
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
                    // A save that throws ends the child normally, and the WIFSIGNALED check below
                    // tells this from the kill. It also covers a leftover .new file from an
                    // earlier kill that would block later saves.
                    _exit(3);
                }
            }
        }
        // The wait grows from 2 ms in round 0 to 2000 + 1500 * 19 = 30500 microseconds in round
        // 19, to hit different points of a save.
        usleep(2000 + 1500 * round);
        kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child's end makes sure that nothing writes to the file while it is
        // loaded below.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed by itself";
        Settings = TSettings{};
        LoadSettings(ini);
        const std::string& name = Settings.CustomerName;
        // rfind with position 0 can match only at the start, so this is a prefix check. The number
        // itself may be any, including 0 if no save was finished.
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
        // By default this signal would kill the process at the limit. Ignored, it lets the write
        // fail with an error, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        // The limit applies to the whole process, which is why the save runs in a child; the
        // parent can still write its files afterwards.
        rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        Settings.CustomerName = "After";
        try {
            SaveSettings();
        } catch (const std::runtime_error&) {
            // 42 stands for the expected exception and 0 for a save that claimed success, so the
            // parent can tell the two apart.
            _exit(42);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the failed write was not reported";
    EXPECT_EQ(dir.Read("emailClient.eIni"), before);
    // The cut new file has to be removed as well, not only kept from replacing the old one.
    EXPECT_FALSE(dir.Exists("emailClient.eIni.new"));
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "Before");
}

// "Last Data Send" written under each locale the program runs in reads back as
// itself under each of them; 0, never transmitted, included.
TEST_F(SettingsFile, DatesReadBackUnderEveryLocaleAndAcrossThem) {
    const char* locales[] = {"C", "C.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"};
    // The dates are chosen for the spots where forms collide. 4 March has day and month both below
    // 13, so their order cannot be guessed from the numbers. The midnights are written without a
    // time. 30 December 1999 looks like the zero date when the year has two digits, and only its
    // one second tells them apart.
    const double dates[] = {0, platform::EncodeDateTime({2026, 12, 17, 9, 5, 0, 0}),
                            platform::EncodeDateTime({2026, 3, 4, 0, 0, 0, 0}),
                            platform::EncodeDateTime({2026, 1, 31, 23, 59, 59, 0}),
                            platform::EncodeDateTime({1999, 12, 30, 0, 0, 1, 0})};
    // 4 writers, 4 readers and 5 dates make 80 combinations, including each locale with itself.
    for (const char* writer : locales) {
        for (const char* reader : locales) {
            platform::RegionalFormats writeFormats, readFormats;
            if (!RegionalOf(writer, writeFormats) || !RegionalOf(reader, readFormats)) {
                ADD_FAILURE() << writer << " or " << reader
                              << " is not installed (scripts/install-deps.sh)";
                return;
            }
            for (const double date : dates) {
                SCOPED_TRACE(std::string(writer) + " -> " + reader + ", " +
                             platform::DateTimeToStr(date, writeFormats));
                platform::SetRegional(writeFormats);
                Settings = TSettings{};
                LoadSettings(ini);
                Settings.LastDataSend = date;
                SaveSettings();
                // Changing the formats between save and load stands for a program started later
                // under another locale.
                platform::SetRegional(readFormats);
                Settings = TSettings{};
                LoadSettings(ini);
                EXPECT_DOUBLE_EQ(Settings.LastDataSend, date);
            }
        }
    }
    // An unreadable date would send a notice, so an empty list shows that no combination fell back
    // on a substitute value.
    EXPECT_TRUE(notices.empty());
}

// What "Last Data Send" may hold, written by this program under some locale or
// by an earlier installation, read under C.
TEST_F(SettingsFile, StoredDatesInOtherFormsAndUnreadableOnes) {
    platform::RegionalFormats c;
    ASSERT_TRUE(RegionalOf("C", c));
    platform::SetRegional(c);
    // The expected values are day counts with the time as a fraction: 12 hours are 0.5, so
    // 09:05:00 PM is morning + 0.5.
    const double day = platform::EncodeDateTime({2026, 12, 17, 0, 0, 0, 0});
    const double morning = platform::EncodeDateTime({2026, 12, 17, 9, 5, 0, 0});
    // An absent or empty value means that nothing was ever sent and gives 0 without a notice. Text
    // that is there but names no date, such as 31.02.2026, gives OverdueDataSend instead and is
    // reported.
    struct Case {
        const char* stored; // nullptr: no key
        double expected;
        bool notice;
    } cases[] = {
        {nullptr, 0, false},
        {"", 0, false},
        {"12/30/99", 0, false}, // the zero date as a two-digit-year locale wrote it
        {"12/17/26", day, false},
        {"12/17/2026 09:05:00", morning, false},
        {"17.12.2026 09:05:00", morning, false},
        {"17.12.2026 09.05.00", morning, false},
        {"2026-12-17 09:05:00", morning, false},
        {"17/12/2026", day, false},
        {"12/17/2026 09:05:00 PM", morning + 0.5, false},
        {"Mittwoch, 17. Dezember 2026", OverdueDataSend, true},
        {"31.02.2026", OverdueDataSend, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(no key)");
        // Notices gather in the fixture across the cases, so the count below needs an empty list.
        notices.clear();
        std::filesystem::remove(eini);
        WriteScrambled(std::string("[GENERAL]\r\nCustomer Name=X\r\n") +
                       (c.stored ? std::string("Last Data Send=") + c.stored + "\r\n" : ""));
        Settings = TSettings{};
        LoadSettings(ini);
        EXPECT_DOUBLE_EQ(Settings.LastDataSend, c.expected);
        ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            // The notice has to quote the stored text, so that the user can see what could not be
            // read.
            EXPECT_NE(notices[0].find(c.stored), std::string::npos) << notices[0];
        }
    }
}

// A plain file prepared by hand is the only copy of what it holds until the
// first save: its first load must keep every character.
TEST_F(SettingsFile, APreparedPlainFileKeepsItsTextOutsideSevenBit) {
    dir.Write("emailClient.ini", "[GENERAL]\r\n"
                                 "Customer Name=M\xC3\xBCller Druck\r\n"
                                 "[SINGLE MACHINE]\r\n"
                                 "Folder_00=\"/data/Gr\xC3\xB6\xC3\x9F"
                                 "e\"\r\n"
                                 "[MY OWN]\r\n"
                                 "Note=\xE2\x82\xAC 5\r\n");
    LoadSettings(ini);
    EXPECT_FALSE(dir.Exists("emailClient.ini"));
    EXPECT_EQ(Settings.CustomerName, "M\xC3\xBCller Druck");
    // The load has already replaced the plain file, so this checks what the conversion alone
    // stored, before any save.
    const std::string text = Descrambled();
    for (unsigned char ch : text)
        ASSERT_LT(ch, 127) << text;

    // The program ends before it ever saves; the next start still has it all.
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "M\xC3\xBCller Druck");
    // The quotes around the value in the plain file are not part of the folder name.
    EXPECT_EQ(Settings.SingleMachine.Folders[0], "/data/Gr\xC3\xB6\xC3\x9F"
                                                 "e");
    // Keys the settings do not know are encoded in the conversion too. The plain INI reader hands
    // the encoded form back, as decoding is not its task.
    EXPECT_EQ(TIniFile::FromText(Descrambled()).ReadString("MY OWN", "Note", ""),
              "=?UTF-8?B?4oKsIDU=?=");
}

// Files from editors that end lines otherwise, or start with a byte order mark.
TEST_F(SettingsFile, EveryLineEndReadsTheSameValues) {
    // Neighbouring keys and sections are used on purpose: if a line end were not recognised, two
    // lines would run together and a value would be wrong.
    const std::string lines[] = {"[GENERAL]",     "Customer Name=ACME", "Sending Method=2",
                                 "Client Type=1", "[RECIPIENTS]",       "Address00 Active=1",
                                 "[LINE 0]",      "Name=Press",         "Folder_00=C:\\logs"};
    // Lone CR is the hard case, since the scrambler's file rule drops such characters and would
    // join the lines. A byte order mark must not count as part of the first section header.
    struct Case {
        const char* name;
        std::string prefix, end;
    } cases[] = {{"LF", "", "\n"},
                 {"CR LF", "", "\r\n"},
                 {"CR", "", "\r"},
                 {"CR CR LF", "", "\r\r\n"},
                 {"byte order mark", "\xEF\xBB\xBF", "\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.prefix;
        for (const std::string& line : lines)
            file += line + c.end;
        dir.Write("emailClient.ini", file);
        // The previous case's load left a scrambled file, which would be read instead of the new
        // plain one.
        std::filesystem::remove(eini);
        Settings = TSettings{};
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "ACME");
        EXPECT_EQ(Settings.SendingMethod, SMTPRelayServer);
        EXPECT_EQ(Settings.ClientType, MultiMachineClient);
        EXPECT_TRUE(Settings.RecipientActive[0]);
        EXPECT_EQ(Settings.Lines[0].Name, "Press");
        EXPECT_EQ(Settings.Lines[0].Folders[0], "C:\\logs");
        // And the scrambled file holds the lines as lines.
        EXPECT_NE(Descrambled().find("Sending Method=2\r\nClient Type=1\r\n"), std::string::npos);
    }
}

// A scrambled file over the bound is not read, said so, and not written over.
TEST_F(SettingsFile, AScrambledFileOverTheBoundIsRefusedAndKept) {
    // 4 * 1024 * 1024 + 1 characters and the CR LF make 4194307 bytes, three over the bound.
    const std::string bytes = std::string(4 * 1024 * 1024 + 1, 'Q') + "\r\n";
    dir.Write("emailClient.eIni", bytes);
    LoadSettings(ini);
    // The load does not throw; it goes on with the defaults and tells the user through one notice.
    EXPECT_EQ(Settings.CustomerName, "Unknown Customer");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("Cannot read file \"" + eini + "\": it holds " +
                              std::to_string(bytes.size()) +
                              " bytes, more than a settings file may (4 MB)"),
              std::string::npos)
        << notices[0];
    try {
        // Saving now would replace the user's file with those defaults, so the refusal to read has
        // to carry over into the save.
        SaveSettings();
        ADD_FAILURE() << "saved over a file it could not read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("more than a settings file may"), std::string::npos);
    }
    EXPECT_EQ(dir.Read("emailClient.eIni"), bytes);
}

// Reading and saving look every section and key up in an index: a file of
// 100,000 sections (1.3 MB, within the bound) takes about 2 s for two loads
// and a save; a search of the whole file for each of the settings' 700 keys
// took 26 s.
TEST_F(SettingsFile, ManySectionsAreReadAndSavedInOnePass) {
    std::string file = "[GENERAL]\r\nCustomer Name=ACME\r\n";
    for (int n = 0; n < 100000; ++n)
        file += "[S" + std::to_string(n) + "]\r\nk=v\r\n";
    // Stands behind all the other sections, so a search from the top would have to pass 100,000 of
    // them for each key in it.
    file += "[SMTP RELAY SERVER]\r\nServer Name=relay.example\r\n";
    dir.Write("emailClient.ini", file);
    const auto start = std::chrono::steady_clock::now();
    LoadSettings(ini);
    Settings.SingleMachine.Folders[3] = "/logs";
    SaveSettings();
    Settings = TSettings{};
    LoadSettings(ini);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Settings.CustomerName, "ACME");
    EXPECT_EQ(Settings.RelayServerName, "relay.example");
    EXPECT_EQ(Settings.SingleMachine.Folders[3], "/logs");
    // The last of the unknown sections has to come through the conversion and the save as well.
    EXPECT_NE(Descrambled().find("[S99999]\r\nk=v\r\n"), std::string::npos);
    // The sanitizers slow every allocation down several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const double limit = 60.0;
#else
    // Lies well above the 2 s of the indexed lookup, to allow for slow machines, and below the 26
    // s of the full search.
    const double limit = 15.0;
#endif
    EXPECT_LT(seconds, limit) << "two loads and a save";
}

// Under a Turkish locale, set as Qt sets it, the C library's tolower keeps
// "I"; names must still match in any letter case.
TEST_F(SettingsFile, NamesMatchInAnyCaseUnderATurkishLocale) {
    test::ScopedLocaleEnv env("tr_TR.UTF-8");
    // The empty name makes the C library take the locale from the environment that env has just
    // set.
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "scripts/install-deps.sh generates tr_TR";
    // Goes back to the C locale even when an assertion leaves the test early, so later tests do
    // not run under Turkish rules.
    struct Restore {
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    // Makes sure the locale really has the unusual mapping; otherwise the rest would pass without
    // testing anything.
    ASSERT_NE(std::tolower('I'), 'i') << "the locale's case mapping is not ASCII's";
    dir.Write("emailClient.ini", "[general]\r\ncustomer name=ACME\r\nclient type=1\r\n"
                                 "[Single Machine]\r\nName=Press\r\nfolder_00=/logs\r\n"
                                 "[line 1]\r\nactive=1\r\n"
                                 "[file filter]\r\nfilter 0 wildcard=*.tif\r\n");
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "ACME");
    EXPECT_EQ(Settings.ClientType, 1);
    EXPECT_EQ(Settings.SingleMachine.Name, "Press");
    EXPECT_EQ(Settings.SingleMachine.Folders[0], "/logs");
    EXPECT_TRUE(Settings.Lines[1].Active);
    EXPECT_EQ(Settings.FileFilters[0].Wildcard, "*.tif");
    // A save updates those keys in place instead of adding a second section.
    SaveSettings();
    const std::string text = Descrambled();
    // The file spells its sections in another case, and find distinguishes case, so the upper-case
    // header could only come from a second section added by the save.
    EXPECT_EQ(text.find("[SINGLE MACHINE]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[LINE 1]"), std::string::npos) << text;
}

// Packing runs in the background unless the file says "normal"; a value no
// one knows keeps the safe default and is told.
TEST_F(SettingsFile, PackingPriorityIsBackgroundUnlessNormal) {
    // Letter case and surrounding spaces do not matter, as " Normal " shows. An unknown word such
    // as "fast" gives the same result as an absent key, but with a notice.
    struct Case {
        const char* line;
        bool background;
        bool notice;
    } cases[] = {{"", true, false},
                 {"PackingPriority=background\r\n", true, false},
                 {"PackingPriority=normal\r\n", false, false},
                 {"PackingPriority= Normal \r\n", false, false},
                 {"PackingPriority=fast\r\n", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dir.Write("emailClient.ini", std::string("[GENERAL]\r\nCustomer Name=ACME\r\n") + c.line);
        std::filesystem::remove(eini);
        notices.clear();
        Settings = TSettings{};
        // Preset to the opposite of the expected value, so the load has to set it in each case,
        // also when the key is absent.
        Settings.PackInBackground = !c.background;
        LoadSettings(ini);
        EXPECT_EQ(Settings.PackInBackground, c.background);
        EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
    }
    // Saved: the key appears once a PC deviates, and follows it back.
    dir.Write("emailClient.ini", "[GENERAL]\r\nCustomer Name=ACME\r\n");
    std::filesystem::remove(eini);
    LoadSettings(ini);
    SaveSettings();
    // While the default applies and the file has no such key, a save does not add one.
    EXPECT_EQ(Descrambled().find("PackingPriority"), std::string::npos);
    Settings.PackInBackground = false;
    SaveSettings();
    EXPECT_NE(Descrambled().find("PackingPriority=normal\r\n"), std::string::npos);
    // Back at the default, the key stays and changes its value; if the save skipped it, the old
    // "normal" would win on the next load.
    Settings.PackInBackground = true;
    SaveSettings();
    EXPECT_NE(Descrambled().find("PackingPriority=background\r\n"), std::string::npos);
    Settings = TSettings{};
    // Starts from false so that the true below has to come from the file.
    Settings.PackInBackground = false;
    LoadSettings(ini);
    EXPECT_TRUE(Settings.PackInBackground);
}

} // namespace
