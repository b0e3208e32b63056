// POSIX only: symbolic links planted in the data folder under the names of the
// files the program writes there. Each write replaces the link with a file of
// its own and leaves the link's target as it was.
#include "../archive/ArchiveTestSupport.h"
#include "logfile/LogFiles.h"
#include "platform/Files.h"
#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"

#include <gtest/gtest.h>

namespace {

using namespace archive_test;

// Checks that writing into the data folder never reaches outside it through a symbolic link
// planted there. Each test gets a fresh data folder and a victim file beside it, plants a link
// under the name that the tested code is about to write, runs that code, and then looks at both
// ends. The link must be in place before the write, and its name must match exactly, or the test
// proves nothing.
class DataFolderLinks : public testing::Test {
protected:
    void SetUp() override {
        data = dir.Path() / "data";
        fs::create_directories(data);
        WriteFile(victim, "precious");
    }

    // Plants a link named name in the data folder that points at the victim.
    fs::path Plant(const std::string& name) {
        const fs::path link = data / name;
        fs::create_symlink(victim, link);
        return link;
    }

    // is_symlink looks at the link itself and is also false when nothing is there, so callers that
    // expect a file read it as well.
    void ExpectReplacedAndVictimUntouched(const fs::path& link) {
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_FALSE(fs::is_symlink(link)) << link;
    }

    TempDir dir;
    fs::path data;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path victim = dir.Path() / "outside" / "victim.txt";
};

TEST_F(DataFolderLinks, OwnFilesAreNeverWrittenThroughALink) {
    for (const auto mode : {platform::WriteMode::Replace, platform::WriteMode::Append}) {
        const fs::path link = Plant("own.txt");
        std::string error;
        EXPECT_TRUE(platform::WriteOwnFile(link.string(), "new", mode, &error)) << error;
        ExpectReplacedAndVictimUntouched(link);
        // Append must also give just "new": "preciousnew" would mean the target's text had been
        // carried over.
        EXPECT_EQ(ReadFile(link), "new");
        // create_symlink fails on an existing name, so the next round needs it free.
        fs::remove(link);
    }
    // A link to a folder, or one that points nowhere, is replaced all the same.
    fs::create_directory_symlink(dir.Path(), data / "folder.txt");
    fs::create_symlink(dir.Path() / "nothing", data / "dangling.txt");
    for (const char* name : {"folder.txt", "dangling.txt"}) {
        std::string error;
        EXPECT_TRUE(platform::WriteOwnFile((data / name).string(), "x",
                                           platform::WriteMode::Replace, &error))
            << error;
        EXPECT_FALSE(fs::is_symlink(data / name)) << name;
    }
    // A write through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(dir.Path() / "nothing"));
}

TEST_F(DataFolderLinks, TheArchiveOfAnAttachment) {
    const fs::path old = fs::current_path();
    fs::current_path(data);
    Settings = TSettings{};
    Settings.CustomerName = "Cust";
    WriteFile(dir.Path() / "m" / "logs" / "run.log", "run");
    TCTPLineCFG line;
    line.Name = "L";
    line.Folders[0] = (dir.Path() / "m" / "logs").string();
    // Customer "Cust" and line "L" make this name.
    const fs::path link = Plant("Cust - L.zip");
    auto thread = std::make_shared<TSendAllDataThread>(TTransportSet{}, TMainThreadInvoker{},
                                                       data.string() + "/");
    EXPECT_EQ(thread->CreateAttachment(thread->AttachmentPathFor(line, Settings), line, Settings),
              0);
    // The working directory belongs to the whole process, so it is put back for later tests.
    fs::current_path(old);
    ExpectReplacedAndVictimUntouched(link);
    EXPECT_EQ(Names(ReadArchive(link)), (std::vector<std::string>{"logs/", "logs/run.log"}));
}

TEST_F(DataFolderLinks, TheNewSettingsFile) {
    const fs::path ini = data / "emailClient.ini";
    WriteFile(ini, "[GENERAL]\r\nCustomer Name=Cust\r\n");
    LoadSettings(ini.string());
    const fs::path link = Plant("emailClient.eIni.new");
    SaveSettings();
    EXPECT_EQ(ReadFile(victim), "precious");
    // exists follows links, and the victim is still there, so a link left behind would count as
    // existing.
    EXPECT_FALSE(fs::exists(link)) << "the new file has taken the place of the old one";
    EXPECT_TRUE(fs::is_regular_file(data / "emailClient.eIni"));
}

TEST_F(DataFolderLinks, TheLogFileWhenAppendingAndWhenShortening) {
    // With a limit of 4, the 8 bytes of "a line\r\n" alone are already over it.
    for (const std::int32_t maxFileSize : {1 << 20, 4}) {
        SCOPED_TRACE("size limit " + std::to_string(maxFileSize));
        const fs::path link = Plant("emailClient.log");
        std::int32_t handle = -1;
        ASSERT_EQ(LogFileOpen(link.string(), false, false, false, false, false, false, true, 0,
                              maxFileSize, nullptr, handle),
                  LogResultOk);
        LogFileWrite(handle, 0, 0, "a line", true);
        ExpectReplacedAndVictimUntouched(link);
        EXPECT_NE(ReadFile(link).find("a line\r\n"), std::string::npos);
        EXPECT_EQ(ReadFile(link).find("precious"), std::string::npos);
        fs::remove(link);
    }
}

} // namespace
