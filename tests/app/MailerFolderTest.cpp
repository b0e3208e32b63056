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
    const std::string privateFolder = dir.Path("usr/bin") + "/../lib/emailclient/";
    std::filesystem::create_directories(bin);

    EXPECT_EQ(RelayMailerFolder(bin), bin) << "none anywhere: the program's folder is named";
    dir.Write("usr/bin/" + RelayMailerFileName(), "someone else's program");
    EXPECT_EQ(RelayMailerFolder(bin), bin) << "a build tree or portable install";
    dir.Write("usr/lib/emailclient/" + RelayMailerFileName(), "ours");
    EXPECT_EQ(RelayMailerFolder(bin), privateFolder);
    // A folder of that name is no mailer.
    std::filesystem::remove(dir.Path("usr/lib/emailclient/" + RelayMailerFileName()));
    std::filesystem::create_directories(dir.Path("usr/lib/emailclient/" + RelayMailerFileName()));
    EXPECT_EQ(RelayMailerFolder(bin), bin);
}

} // namespace
