#include "platform/FileSystem.h"

#include "FileSystemTestFixture.h"
#include "RunCommand.h"

#include <map>
#include <sys/stat.h>

// What POSIX file systems show through the DOS attributes: FIFOs, symbolic
// links, and names with a leading dot as hidden.

namespace {

namespace fs = std::filesystem;
using platform::DirectoryEntry;
using platform::EntryKind;

// A link at the target, even one to nothing, counts as something there: it
// is neither replaced nor followed.
TEST_F(FileSystemTest, RenameNoReplaceTakesADanglingLinkForSomethingThere) {
    Write(dir_ / "new.part", "new");
    fs::create_symlink(dir_ / "nowhere", dir_ / "out.zip");
    std::string error;
    bool exists = false;
    EXPECT_FALSE(platform::RenameNoReplace((dir_ / "new.part").string(),
                                           (dir_ / "out.zip").string(), &error, &exists));
    EXPECT_TRUE(exists) << error;
    EXPECT_TRUE(fs::is_symlink(dir_ / "out.zip"));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(Read(dir_ / "new.part"), "new");
}

TEST_F(FileSystemTest, ListsDotsFirstWithDosAttributesAndLocalTimes) {
    const fs::path data = dir_ / "Data";
    Write(data / "a.txt", "12345");
    Write(data / "ro.txt", "r");
    fs::permissions(data / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
    Write(data / ".hidden", "");
    fs::create_directories(data / "sub");
    fs::create_directories(data / ".hsub");
    ASSERT_EQ(mkfifo((data / "fifo").c_str(), 0644), 0);
    fs::create_symlink(data / "a.txt", data / "link");
    fs::create_symlink(data / "nowhere", data / "dangling");
    fs::create_directory_symlink(data / "sub", data / "dirlink");
    SetLocalWriteTime(data / "a.txt", 2021, 3, 4, 5, 6, 9);

    std::vector<DirectoryEntry> listing;
    ASSERT_TRUE(platform::ListDirectory(data.string(), listing));
    ASSERT_GE(listing.size(), 2u);
    EXPECT_TRUE((listing[0].Name == "." && listing[1].Name == "..") ||
                (listing[0].Name == ".." && listing[1].Name == "."));
    std::map<std::string, DirectoryEntry> byName;
    for (const auto& e : listing)
        byName[e.Name] = e;
    EXPECT_EQ(byName.size(), 10u) << "the dangling link is not listed";
    EXPECT_EQ(byName.count("dangling"), 0u);

    struct Expect {
        const char* name;
        EntryKind kind;
        bool link;
        std::uint32_t attributes;
    };
    const Expect expected[] = {
        {".", EntryKind::Directory, false, 0x10},      {"a.txt", EntryKind::File, false, 0x20},
        {"ro.txt", EntryKind::File, false, 0x21},      {".hidden", EntryKind::File, false, 0x22},
        {"sub", EntryKind::Directory, false, 0x10},    {".hsub", EntryKind::Directory, false, 0x12},
        {"fifo", EntryKind::Other, false, 0x20},       {"link", EntryKind::File, true, 0x20},
        {"dirlink", EntryKind::Directory, true, 0x10},
    };
    for (const Expect& x : expected) {
        ASSERT_EQ(byName.count(x.name), 1u) << x.name;
        const DirectoryEntry& e = byName[x.name];
        EXPECT_EQ(e.Kind, x.kind) << x.name;
        EXPECT_EQ(e.IsLink, x.link) << x.name;
        EXPECT_EQ(e.Attributes, x.attributes) << x.name;
    }
    EXPECT_EQ(byName["a.txt"].Size, 5u);
    EXPECT_EQ(byName["a.txt"].Modified, platform::MakeDosDateTime(2021, 3, 4, 5, 6, 9));

    // A folder whose own name starts with "." is hidden as ".".
    ASSERT_TRUE(platform::ListDirectory((data / ".hsub").string() + "/", listing));
    for (const auto& e : listing) {
        if (e.Name == ".") {
            EXPECT_EQ(e.Attributes, 0x12u);
        }
    }

    std::string error;
    EXPECT_FALSE(platform::ListDirectory((dir_ / "missing").string(), listing, &error));
    EXPECT_FALSE(error.empty());
}

// A hostile user who wins the race between the removal of a link in the
// file's place and the creation of the file: the link put back is refused
// (ELOOP), the file it points to keeps its content, and no file appears
// where a dangling link points.
TEST_F(FileSystemTest, CreateRefusesALinkPlantedAfterTheRemoval) {
    const fs::path victim = dir_ / "victim.txt";
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    Write(victim, "precious");
    for (const fs::path& target : {victim, elsewhere}) {
        // A link there first, which the program removes, then the link put back.
        const fs::path file = dir_ / "own.dat";
        fs::create_symlink(target, file);
        const test::RunResult run = test::RunCommand(
            "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\" LD_PRELOAD=" +
            test::Quote(EMAILCLIENT_LINK_PLANT_SHIM) + " EMAILCLIENT_PLANT_SUFFIX=/own.dat" +
            " EMAILCLIENT_PLANT_TARGET=" + test::Quote(target.string()) + " " +
            test::Quote(EMAILCLIENT_FILE_CREATE_CHILD) + " " + test::Quote(file.string()));
        EXPECT_EQ(run.ExitCode, 1) << target << ": " << run.Output;
        EXPECT_NE(run.Output.find("refused"), std::string::npos) << run.Output;
        // The shim did plant its link: the refusal is the one under test.
        EXPECT_TRUE(fs::is_symlink(file)) << target;
        EXPECT_EQ(Read(victim), "precious");
        EXPECT_FALSE(fs::exists(elsewhere));
        fs::remove(file);
    }
}

} // namespace
