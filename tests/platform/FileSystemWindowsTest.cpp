/*
 * Builds a folder whose entries carry different Windows attributes and compares what ListDirectory
 * reports with them. The entries are looked up by name through a map, so apart from the two dots
 * in front no order is expected. Failure and an alternative spelling of the path are tried on the
 * same listing vector.
 */
#include "platform/FileSystem.h"

#include "FileSystemTestFixture.h"

#include <map>
#include <windows.h>

// The DOS attributes as Windows keeps them: set through the API, read back by
// the listing.

namespace {

namespace fs = std::filesystem;
using platform::DirectoryEntry;
using platform::EntryKind;

// Adds to the attributes already set, so the archive bit of a new file stays. A failed ASSERT
// leaves only this helper, not the test that called it.
void AddAttributes(const fs::path& path, DWORD attributes) {
    const DWORD now = GetFileAttributesW(path.c_str());
    ASSERT_NE(now, INVALID_FILE_ATTRIBUTES) << path;
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), now | attributes)) << path;
}

TEST_F(FileSystemTest, ListsDotsFirstWithTheAttributesWindowsKeeps) {
    const fs::path data = dir_ / "Data";
    Write(data / "a.txt", "12345");
    Write(data / "ro.txt", "r");
    Write(data / "hidden.txt", "");
    Write(data / "system.txt", "");
    fs::create_directories(data / "sub");
    fs::create_directories(data / "hsub");
    AddAttributes(data / "ro.txt", FILE_ATTRIBUTE_READONLY);
    AddAttributes(data / "hidden.txt", FILE_ATTRIBUTE_HIDDEN);
    AddAttributes(data / "system.txt", FILE_ATTRIBUTE_SYSTEM);
    AddAttributes(data / "hsub", FILE_ATTRIBUTE_HIDDEN);
    // The odd second is lost in DOS time, which counts in steps of two; the expected value goes
    // through MakeDosDateTime as well and is rounded alike.
    SetLocalWriteTime(data / "a.txt", 2021, 3, 4, 5, 6, 9);

    std::vector<DirectoryEntry> listing;
    ASSERT_TRUE(platform::ListDirectory(data.string(), listing));
    ASSERT_GE(listing.size(), 2u);
    EXPECT_TRUE((listing[0].Name == "." && listing[1].Name == "..") ||
                (listing[0].Name == ".." && listing[1].Name == "."));
    std::map<std::string, DirectoryEntry> byName;
    for (const auto& e : listing)
        byName[e.Name] = e;
    // Six entries made above plus "." and "..".
    EXPECT_EQ(byName.size(), 8u);

    struct Expect {
        const char* name;
        EntryKind kind;
        std::uint32_t attributes;
    };
    // The values are sums of bits: 0x20 archive, 0x10 directory, 0x01 read-only, 0x02 hidden, 0x04
    // system. A read-only file is thus 0x20 + 0x01 = 0x21, a hidden folder 0x10 + 0x02 = 0x12.
    const Expect expected[] = {
        {"a.txt", EntryKind::File, 0x20},      {"ro.txt", EntryKind::File, 0x21},
        {"hidden.txt", EntryKind::File, 0x22}, {"system.txt", EntryKind::File, 0x24},
        {"sub", EntryKind::Directory, 0x10},   {"hsub", EntryKind::Directory, 0x12},
    };
    for (const Expect& x : expected) {
        ASSERT_EQ(byName.count(x.name), 1u) << x.name;
        const DirectoryEntry& e = byName[x.name];
        EXPECT_EQ(e.Kind, x.kind) << x.name;
        EXPECT_FALSE(e.IsLink) << x.name;
        EXPECT_EQ(e.Attributes, x.attributes) << x.name;
    }
    EXPECT_EQ(byName["a.txt"].Size, 5u);
    EXPECT_EQ(byName["a.txt"].Modified, platform::MakeDosDateTime(2021, 3, 4, 5, 6, 9));

    // Backslashes and a trailing separator name the same folder.
    ASSERT_TRUE(platform::ListDirectory((data / "sub").string() + "\\", listing));
    // The vector still held the entries of the first listing, so a size of 2 also proves that the
    // call replaces old content.
    EXPECT_EQ(listing.size(), 2u) << "only . and ..";

    std::string error;
    EXPECT_FALSE(platform::ListDirectory((dir_ / "missing").string(), listing, &error));
    EXPECT_FALSE(error.empty());
    // A read-only file can resist deletion, and TearDown would ignore that and leave the folder
    // behind.
    SetFileAttributesW((data / "ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

} // namespace
