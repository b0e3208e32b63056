/*
 * Checks how TIniFile reads, edits and saves INI text. Text handed to FromText is read back with
 * explicit defaults, and Text() is compared to see exactly which lines an edit touched. Only the
 * last test goes through real files: UpdateFile writes the text out and a second object reads it
 * back. The date test also sets the regional formats through a global call, and nothing here sets
 * them back.
 */
#include "settings/IniFile.h"

#include "TempDir.h"
#include "platform/DateTime.h"

#include <gtest/gtest.h>

namespace {

// Holds the General section twice, in different letter case, so the tests can tell that names
// match in any case and that the first section wins. The comment and the line without "=" have to
// survive edits.
const char* const kSample = "; kept comment\r\n"
                            "[General]\r\n"
                            "Name = Some Value \r\n"
                            "Quoted=\"  spaced  \"\r\n"
                            "no equals sign here\r\n"
                            "\r\n"
                            "[Other]\r\n"
                            "Unknown=keep me\r\n"
                            "[general]\r\n"
                            "Name=second section loses\r\n";

TEST(IniFile, ReadsLikeTheProfileFunctions) {
    const TIniFile ini = TIniFile::FromText(kSample);
    EXPECT_EQ(ini.ReadString("GENERAL", "name", "d"), "Some Value");
    EXPECT_EQ(ini.ReadString("general", "QUOTED", "d"), "  spaced  ");
    EXPECT_EQ(ini.ReadString("General", "no equals sign here", "d"), "d");
    EXPECT_EQ(ini.ReadString("Missing", "Name", "d"), "d");
    EXPECT_TRUE(ini.ValueExists("OTHER", "unknown"));
    EXPECT_FALSE(ini.ValueExists("Other", "Name"));
    // The line without "=" is no key, and the second general section adds nothing, so Name is
    // listed once.
    EXPECT_EQ(ini.ReadSection("General"), (std::vector<std::string>{"Name", "Quoted"}));
}

TEST(IniFile, ValuesAreReadUpTo2047Characters) {
    const std::string longValue(5000, 'x');
    const TIniFile ini = TIniFile::FromText("[S]\nK=" + longValue + "\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), std::string(2047, 'x'));
    // What is not read is not lost: the file keeps the whole line.
    EXPECT_NE(ini.Text().find(longValue), std::string::npos);
}

TEST(IniFile, Integers) {
    // The default -99 is none of the valid results, so it marks a refused text. Decimal input has
    // to fit a signed 32-bit integer, so 2147483648 is refused. Hexadecimal input may use all 32
    // bits: $FFFFFFFF comes back as -1, while $100000000 needs a 33rd bit and is refused.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"42", 42},
        {"-7", -7},
        {" 12 ", 12},
        {"0x1F", 31},
        {"0X1f", 31},
        {"$FF", 255},
        {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -99},
        {"$100000000", -99},
        {"12abc", -99},
        {"", -99},
        {"abc", -99},
        {"0x", -99},
        {"1.5", -99},
    };
    for (const auto& c : cases) {
        const TIniFile ini = TIniFile::FromText(std::string("[S]\nK=") + c.text + "\n");
        EXPECT_EQ(ini.ReadInteger("S", "K", -99), c.expected) << '"' << c.text << '"';
    }
}

TEST(IniFile, BooleansAreIntegers) {
    const TIniFile ini = TIniFile::FromText("[S]\nA=0\nB=1\nC=2\nD=$10\nE=yes\n");
    // For A to D the default is the opposite of the expected result, so an answer that ignored the
    // file would fail.
    EXPECT_FALSE(ini.ReadBool("S", "A", true));
    EXPECT_TRUE(ini.ReadBool("S", "B", false));
    EXPECT_TRUE(ini.ReadBool("S", "C", false));
    EXPECT_TRUE(ini.ReadBool("S", "D", false));
    // Text that is no integer gives whichever default the caller passes, hence the same key read
    // twice.
    EXPECT_FALSE(ini.ReadBool("S", "E", false));
    EXPECT_TRUE(ini.ReadBool("S", "E", true));
    EXPECT_TRUE(ini.ReadBool("S", "Missing", true));
}

TEST(IniFile, DateTimesUseTheRegionalFormats) {
    platform::RegionalFormats r;
    r.ShortDateFormat = "dd/mm/yyyy";
    // The "/" in the format stands for this separator, so 17 December is written as 17.12.2026.
    r.DateSeparator = '.';
    platform::SetRegional(r);
    TIniFile ini;
    const double t = platform::EncodeDateTime({2026, 12, 17, 8, 30, 15, 0});
    ini.WriteDateTime("S", "When", t);
    ini.WriteDateTime("S", "Midnight", platform::EncodeDateTime({2026, 1, 2, 0, 0, 0, 0}));
    // A time of midnight is left out, and Text() has no line break after its last line.
    EXPECT_EQ(ini.Text(), "[S]\r\nWhen=17.12.2026 08:30:15\r\nMidnight=02.01.2026");
    EXPECT_DOUBLE_EQ(ini.ReadDateTime("S", "When", 0), t);
    // Another locale's form still reads; what no form reads gives the default.
    const TIniFile other = TIniFile::FromText("[S]\nWhen=12/17/2026\nBad=12/17/2026 25:00\n");
    // 17 cannot be a month, so this reads as month/day/year although the formats in force put the
    // day first.
    EXPECT_DOUBLE_EQ(other.ReadDateTime("S", "When", -1), platform::EncodeDateTime({2026, 12, 17}));
    EXPECT_EQ(other.ReadDateTime("S", "Bad", -1), -1);
}

TEST(IniFile, WritingUpdatesInPlaceAndKeepsEverythingElse) {
    TIniFile ini = TIniFile::FromText(kSample);
    ini.WriteString("general", "NAME", "new");  // replaced where it stands
    ini.WriteString("General", "Added", "1");   // after the section's last entry
    ini.WriteString("Other", "Unknown2", "2");  // at the end of its section
    ini.WriteString("New Section", "Key", "v"); // new section at the end
    ini.DeleteKey("GENERAL", "quoted");
    // Deleting from a section that does not exist changes nothing and does not create it.
    ini.DeleteKey("Nowhere", "x");
    // The replaced line takes the caller's spelling, NAME. Added goes before the blank line that
    // separates the sections, not after it.
    EXPECT_EQ(ini.Text(), "; kept comment\r\n"
                          "[General]\r\n"
                          "NAME=new\r\n"
                          "no equals sign here\r\n"
                          "Added=1\r\n"
                          "\r\n"
                          "[Other]\r\n"
                          "Unknown=keep me\r\n"
                          "Unknown2=2\r\n"
                          "[general]\r\n"
                          "Name=second section loses\r\n"
                          "[New Section]\r\n"
                          "Key=v");
}

TEST(IniFile, UpdateFileWritesCrLfAndReportsTheFile) {
    test::TempDir dir;
    TIniFile ini(dir.Path("a.ini"));
    ini.WriteInteger("S", "N", -1);
    ini.UpdateFile();
    // UpdateFile ends the last line with CR LF, which Text() leaves off.
    EXPECT_EQ(dir.Read("a.ini"), "[S]\r\nN=-1\r\n");
    EXPECT_EQ(TIniFile(dir.Path("a.ini")).ReadInteger("S", "N", 0), -1);

    // A folder under the target's name makes the write fail without any change of permissions.
    std::filesystem::create_directory(dir.Path("blocked.ini"));
    TIniFile blocked(dir.Path("blocked.ini"));
    blocked.WriteString("S", "K", "v");
    try {
        blocked.UpdateFile();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("blocked.ini"), std::string::npos) << e.what();
    }
}

} // namespace
