// Where the program looks for its relay mailer: the package's private folder
// wins over the program's own folder, so a stranger named like our mailer
// beside the program is never run.
#include "TempDir.h"

#include "app/MailTransports.h"
#include "transports/RelayTransport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(RelayMailerFolder, ThePrivateFolderWinsOverTheProgramsFolder) {
    test::TempDir dir;
    const std::string bin = dir.Path("usr/bin") + "/";
    const std::string privateFolder = dir.Path("usr/lib/emailclient") + "/";
    std::filesystem::create_directories(bin);

    EXPECT_EQ(RelayMailerFolder(bin, privateFolder), bin)
        << "none anywhere: the program's folder is named";
    dir.Write("usr/bin/" + RelayMailerFileName(), "someone else's program");
    EXPECT_EQ(RelayMailerFolder(bin, privateFolder), bin) << "a build tree or portable install";
    dir.Write("usr/lib/emailclient/" + RelayMailerFileName(), "ours");
    EXPECT_EQ(RelayMailerFolder(bin, privateFolder), privateFolder);
    EXPECT_EQ(RelayMailerFolder(bin, ""), bin) << "no private folder (Windows)";
    // A folder of that name is no mailer.
    std::filesystem::remove(dir.Path("usr/lib/emailclient/" + RelayMailerFileName()));
    std::filesystem::create_directories(dir.Path("usr/lib/emailclient/" + RelayMailerFileName()));
    EXPECT_EQ(RelayMailerFolder(bin, privateFolder), bin);
}

// A program copied to DIR/app/ must not run a mailer planted in
// DIR/lib/emailclient/: only the folder fixed at build time counts.
TEST(RelayMailerFolder, NoFolderAboveTheProgramIsEverLookedIn) {
    test::TempDir dir;
    const std::string app = dir.Path("app") + "/";
    std::filesystem::create_directories(app);
    dir.Write("lib/emailclient/" + RelayMailerFileName(), "planted");
    EXPECT_EQ(RelayMailerFolder(app), app);
    EXPECT_EQ(RelayMailerFolder(app, dir.Path("elsewhere") + "/"), app);
    EXPECT_EQ(RelayMailerFolder(app), RelayMailerFolder(app, EMAILCLIENT_MAILER_DIR))
        << "the folder fixed when the program was built";
}

} // namespace
