#include "platform/FileSystem.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using platform::DirectoryEntry;
using platform::EntryKind;

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("filesystem-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void Write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST(DosDateTime, PacksLocalTimesAndClampsToTheRangeItHolds) {
    struct Case {
        int y, mo, d, h, mi, s;
        std::uint16_t date, time;
    };
    const Case cases[] = {
        {2023, 5, 17, 13, 45, 31, (43 << 9) | (5 << 5) | 17, (13 << 11) | (45 << 5) | 15},
        {1980, 1, 1, 0, 0, 0, (1 << 5) | 1, 0},
        {2107, 12, 31, 23, 59, 59, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {1979, 12, 31, 23, 59, 59, (1 << 5) | 1, 0}, // before 1980
        {2108, 1, 1, 0, 0, 0, (127 << 9) | (12 << 5) | 31,
         (23 << 11) | (59 << 5) | 29}, // after 2107
    };
    for (const Case& c : cases) {
        const auto dos = platform::MakeDosDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(dos.Date, c.date) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(dos.Time, c.time) << c.h << ":" << c.mi << ":" << c.s;
    }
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
    std::tm local{};
    local.tm_year = 2021 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    fs::last_write_time(data / "a.txt",
                        std::chrono::file_clock::from_sys(
                            std::chrono::system_clock::from_time_t(std::mktime(&local))));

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

TEST_F(FileSystemTest, ReadOnlyFilesAreNeitherReplacedNorDeleted) {
    const fs::path ro = dir_ / "ro.zip";
    Write(ro, "keep");
    fs::permissions(ro, fs::perms::owner_read);
    platform::File file;
    std::string error;
    EXPECT_FALSE(file.Create(ro.string(), platform::File::Sharing::Exclusive, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(platform::DeleteFileIfPresent(ro.string(), &error));
    EXPECT_EQ(Read(ro), "keep");

    const fs::path rw = dir_ / "rw.zip";
    Write(rw, "old");
    EXPECT_TRUE(platform::DeleteFileIfPresent(rw.string()));
    EXPECT_FALSE(fs::exists(rw));
    EXPECT_TRUE(platform::DeleteFileIfPresent(rw.string())) << "a missing file counts as deleted";
}

TEST_F(FileSystemTest, FilesReadAndWriteBeyondFourGibibytes) {
    const fs::path path = dir_ / "sparse.bin";
    platform::File file;
    ASSERT_TRUE(file.Create(path.string(), platform::File::Sharing::Exclusive));
    const std::uint64_t far = (std::uint64_t{5} << 30) + 7; // sparse: no disk used
    ASSERT_TRUE(file.WriteAt(far, "tail", 4));
    ASSERT_TRUE(file.WriteAt(0, "head", 4));
    char buffer[4] = {};
    ASSERT_TRUE(file.ReadAt(far, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "tail");
    EXPECT_FALSE(file.ReadAt(far + 2, buffer, 4)) << "reading past the end is an error";
    DirectoryEntry info;
    ASSERT_TRUE(file.Info(info));
    EXPECT_EQ(info.Size, far + 4);
    ASSERT_TRUE(file.Truncate(3));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(Read(path), "hea");

    bool missing = false;
    EXPECT_TRUE(
        file.OpenRead(path.string(), platform::File::Sharing::ReadWrite, nullptr, &missing));
    char all[8] = {};
    EXPECT_EQ(file.Read(all, sizeof all), 3);
    EXPECT_EQ(file.Read(all, sizeof all), 0);
    EXPECT_FALSE(file.OpenRead((dir_ / "gone").string(), platform::File::Sharing::ReadWrite,
                               nullptr, &missing));
    EXPECT_TRUE(missing);
    EXPECT_FALSE(
        file.OpenRead(dir_.string(), platform::File::Sharing::ReadWrite, nullptr, &missing));
    EXPECT_FALSE(missing) << "a folder exists but is no file";
}

} // namespace
