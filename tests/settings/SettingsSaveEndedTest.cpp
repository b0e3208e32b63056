// A program ended from outside while it saves its settings (Task Manager, a
// shutdown that does not wait) leaves the old file or the new one, never a
// cut one. Portable: the saver is a program of this build, ended by the
// process service's idle limit, which is TerminateProcess on Windows.
#include "settings/Settings.h"

#include "TempDir.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(SettingsSaveEnded, AnySaveEndedFromOutsideLeavesOldOrNew) {
    test::TempDir dir;
    const std::string ini = dir.Path("emailClient.ini");
    Settings = TSettings{};
    LoadSettings(ini);
    Settings.CustomerName = "Generation 0";
    for (auto& f : Settings.SingleMachine.Folders)
        f = "Generation 0 folder";
    SaveSettings();

    platform::ProcessRequest request;
    request.Program =
        test::U8String(std::filesystem::absolute(test::U8Path(EMAILCLIENT_SETTINGS_SAVER)));
    request.Arguments = {ini};
    std::string last = "Generation 0";
    for (int round = 0; round < 8; ++round) {
        // The saver is silent: the idle limit ends it, each round later.
        request.IdleLimitMilliseconds = 150 + 70 * static_cast<unsigned>(round);
        const platform::ProcessResult result = platform::RunProcess(request);
        ASSERT_TRUE(result.Started) << result.StartError;
        ASSERT_TRUE(result.TimedOut) << "the saver ended by itself: " << result.ExitCode;
        Settings = TSettings{};
        LoadSettings(ini);
        const std::string& name = Settings.CustomerName;
        ASSERT_EQ(name.rfind("Generation ", 0), 0u) << "round " << round << ": " << name;
        for (const auto& f : Settings.SingleMachine.Folders)
            ASSERT_EQ(f, name + " folder") << "round " << round;
        last = name;
    }
    EXPECT_NE(last, "Generation 0") << "the saver never saved";

    // A new file left by an ended save does not stand in the next one's way.
    Settings.CustomerName = "After";
    SaveSettings();
    Settings = TSettings{};
    LoadSettings(ini);
    EXPECT_EQ(Settings.CustomerName, "After");
}

} // namespace
