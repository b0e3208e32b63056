#include "platform/FileSystem.h"

#include "FileSystemTestFixture.h"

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

} // namespace
