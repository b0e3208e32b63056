// --set-password as a Windows user runs it with the lines piped in: the
// program of this build reads them without their CR LF, as UTF-8, and stores
// the hash in the data folder's settings. (Typing at a console is left to a
// real PC: Wine's console host has no keyboard here.)
#include "platform/Process.h"
#include "settings/Settings.h"
#include "setup/PasswordHash.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

platform::ProcessResult SetPassword(const std::string& dataFolder, const std::string& which,
                                    const std::string& input) {
    platform::ProcessRequest request;
    request.Program = test::U8String(test::U8Path(EMAILCLIENT_PROGRAM).make_preferred());
    request.Arguments = {"--data-dir", dataFolder, "--set-password", which};
    request.Input = input;
    return platform::RunProcess(request);
}

TSettings Reloaded(const std::string& dataFolder) {
    Settings = TSettings{};
    LoadSettings(SettingsFileIn(dataFolder));
    return Settings;
}

TEST(SetPasswordWindows, PipedLinesSetThePasswordAndOnlyMatchingOnes) {
    test::TempDir dir;
    const std::string password = "Grüße 1!"; // beyond the ANSI code page's ASCII
    platform::ProcessResult run =
        SetPassword(dir.Path(), "recipient-unlock", password + "\r\n" + password); // no last CR LF
    ASSERT_TRUE(run.Exited) << run.StartError;
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("New password for recipient-unlock: "), std::string::npos)
        << run.Output;
    EXPECT_EQ(run.Output.find(password), std::string::npos) << "shown: " << run.Output;
    TSettings s = Reloaded(dir.Path());
    EXPECT_TRUE(PasswordMatches(password, s.RecipientUnlockHash));
    EXPECT_FALSE(PasswordMatches(password + "\r", s.RecipientUnlockHash));
    const std::string stored = s.RecipientUnlockHash;

    // Two entries that differ, and an input that ends early, change nothing.
    for (const std::string& input : {std::string("one\r\ntwo\r\n"), std::string("only one\r\n")}) {
        SCOPED_TRACE(input);
        run = SetPassword(dir.Path(), "recipient-unlock", input);
        ASSERT_TRUE(run.Exited);
        EXPECT_EQ(run.ExitCode, 1) << run.Output;
        EXPECT_EQ(Reloaded(dir.Path()).RecipientUnlockHash, stored);
    }

    // Nothing typed twice removes it.
    run = SetPassword(dir.Path(), "recipient-unlock", "\r\n\r\n");
    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(Reloaded(dir.Path()).RecipientUnlockHash, "");
}

} // namespace
