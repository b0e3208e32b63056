// Saving the settings on a disk that runs full: a real small file system (the
// small_disk fixture) instead of a limit set on the process.
#include "settings/Settings.h"

#include "SmallDisk.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// The new settings file stops at once or part-way: the save says so, and
// the old file stays as it was and loads. Once there is room again, the same
// save goes through.
TEST(SettingsOnAFullDisk, AWriteThatFailsKeepsTheOldFile) {
    struct Case {
        const char* name;
        std::uintmax_t free; // bytes left on the disk for the new file
    };
    const Case cases[] = {{"no room at all", 0}, {"room for a part", 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir(test::SmallDisk());
        const std::string ini = dir.Path("emailClient.ini");
        const std::string eini = dir.Path("emailClient.eIni");
        Settings = TSettings{};
        LoadSettings(ini);
        Settings.CustomerName = "Before";
        SaveSettings();
        const std::string before = dir.Read("emailClient.eIni");
        ASSERT_FALSE(before.empty());

        // Far more than the room left: 6 folders of 3000 characters.
        Settings.CustomerName = "After";
        for (auto& folder : Settings.SingleMachine.Folders)
            folder = "C:\\" + std::string(3000, 'd');
        const std::filesystem::path filler = test::U8Path(dir.Path("filler"));
        test::FillDisk(filler, c.free);
        try {
            SaveSettings();
            ADD_FAILURE() << "the failed write was not reported";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("\"" + eini + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(test::DiskFullText()), std::string::npos)
                << message << "\nexpected: " << test::DiskFullText();
        }
        EXPECT_EQ(dir.Read("emailClient.eIni"), before);
        EXPECT_FALSE(dir.Exists("emailClient.eIni.new"));
        Settings = TSettings{};
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "Before");

        std::filesystem::remove_all(filler);
        Settings.CustomerName = "After";
        SaveSettings();
        Settings = TSettings{};
        LoadSettings(ini);
        EXPECT_EQ(Settings.CustomerName, "After");
    }
}

} // namespace
