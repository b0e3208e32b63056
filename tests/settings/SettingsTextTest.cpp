// A plain settings file as an editor leaves it: UTF-16 (Notepad's
// "Unicode") is read as text, and what still is no settings text is kept, never
// deleted. Portable: the Windows stage runs it too, where such files are made.
#include "settings/Settings.h"

#include "TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class PlainSettingsFile : public testing::Test {
protected:
    void SetUp() override {
        Settings = TSettings{};
        ini = dir.Path("emailClient.ini");
        eini = dir.Path("emailClient.eIni");
        SetSettingsNoticeSink([this](const std::string& line) { notices.push_back(line); });
    }
    void TearDown() override { SetSettingsNoticeSink({}); }

    test::TempDir dir;
    std::string ini, eini;
    std::vector<std::string> notices;
};

// UTF-16 in either byte order, as Windows editors save "Unicode", with its
// byte-order mark.
std::string Utf16(const std::u16string& text, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t u : text) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += little ? lo : hi;
        out += little ? hi : lo;
    }
    return out;
}

TEST_F(PlainSettingsFile, APlainFileInUtf16IsReadAsText) {
    const std::u16string text = u"[GENERAL]\r\nCustomer Name=M\u00fcller \U0001F5A8\r\n"
                                u"[SINGLE MACHINE]\r\nName=Press\r\n";
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        std::filesystem::remove(eini);
        dir.Write("emailClient.ini", Utf16(text, little));
        Settings = TSettings{};
        notices.clear();
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "M\xC3\xBCller \xF0\x9F\x96\xA8");
        EXPECT_EQ(Settings.SingleMachine.Name, "Press");
        EXPECT_TRUE(notices.empty());
        EXPECT_FALSE(dir.Exists("emailClient.ini"));
        Settings = TSettings{};
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "M\xC3\xBCller \xF0\x9F\x96\xA8") << "stored scrambled";
    }
}

// A plain file that still is no settings text is kept under the not-read
// name, with a notice; the settings are the defaults, and a save keeps it.
TEST_F(PlainSettingsFile, APlainFileThatCannotBeReadIsKeptNotDeleted) {
    std::u16string text = u"[GENERAL]\r\nCustomer Name=ACME\r\n";
    std::string noMark = Utf16(text, true).substr(2);
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"UTF-16 without its mark", noMark, "it is not text"},
        {"UTF-16 cut in a character", Utf16(text, true) + "A", "breaks off"},
        {"a lone surrogate", Utf16(u"[GENERAL]\r\nCustomer Name=\xD800x", false),
         "broken character"},
        {"larger than a settings file",
         "[GENERAL]\r\nCustomer Name=ACME\r\n" + std::string(4 * 1024 * 1024, ';'),
         "more than a settings file may (4 MB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(eini);
        std::filesystem::remove(dir.Path("emailClient.not-read.ini"));
        dir.Write("emailClient.ini", c.bytes);
        Settings = TSettings{};
        notices.clear();
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "Unknown Customer");
        EXPECT_FALSE(dir.Exists("emailClient.ini"));
        EXPECT_EQ(dir.Read("emailClient.not-read.ini"), c.bytes);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].find("Cannot read file \"" + ini + "\": "), 0u) << notices[0];
        EXPECT_NE(notices[0].find(c.reason), std::string::npos) << notices[0];
        EXPECT_NE(notices[0].find("kept as \"" + dir.Path("emailClient.not-read.ini") + "\""),
                  std::string::npos)
            << notices[0];
        SaveSettings();
        EXPECT_EQ(dir.Read("emailClient.not-read.ini"), c.bytes);
    }
}

} // namespace
