/*
 * Checks the file layer on real files in the fixture's scratch folder, apart from the DOS date
 * packing, which is pure arithmetic. Files are prepared and inspected through the standard
 * library, so the platform calls are judged by an independent view of the disk. Refusals are
 * tested for their side effects too: the content must survive and the error text be filled.
 * Out-flags such as exists and missing are reused between calls, so their order within a test
 * matters.
 */
#include "platform/FileSystem.h"

#include "FileSystemTestFixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using platform::DirectoryEntry;

TEST(DosDateTime, PacksLocalTimesAndClampsToTheRangeItHolds) {
    struct Case {
        int y, mo, d, h, mi, s;
        std::uint16_t date, time;
    };
    // A date is (year - 1980) << 9 | month << 5 | day, so 2023 gives 43; a time is hour << 11 |
    // minute << 5 | second / 2, so 31 s gives 15 and 59 s gives 29.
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

TEST_F(FileSystemTest, ReadOnlyFilesAreNeitherReplacedNorDeleted) {
    const fs::path ro = dir_ / "ro.zip";
    Write(ro, "keep");
    // On POSIX an unlink depends on the folder's permissions, not the file's, so the refused
    // deletion below needs more than a bare unlink.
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

// The rename that finishes a conversion never replaces what stands at the
// target, whatever it is, and says so; both files stay as they were.
TEST_F(FileSystemTest, RenameNoReplaceLeavesAnythingAtTheTargetAlone) {
    const fs::path from = dir_ / "new.part";
    const fs::path to = dir_ / "out.zip";
    Write(from, "new");
    Write(to, "theirs");
    std::string error;
    bool exists = false;
    EXPECT_FALSE(platform::RenameNoReplace(from.string(), to.string(), &error, &exists));
    EXPECT_TRUE(exists) << error;
    EXPECT_EQ(Read(to), "theirs");
    EXPECT_EQ(Read(from), "new");

    fs::create_directory(dir_ / "folder");
    // Reset, so that a true below can only come from the call on the folder.
    exists = false;
    EXPECT_FALSE(
        platform::RenameNoReplace(from.string(), (dir_ / "folder").string(), &error, &exists));
    EXPECT_TRUE(exists) << error;
    EXPECT_EQ(Read(from), "new");

    fs::remove(to);
    // The flag is still true from the folder case: the check after this shows that a successful
    // rename sets it to false.
    EXPECT_TRUE(platform::RenameNoReplace(from.string(), to.string(), &error, &exists)) << error;
    EXPECT_FALSE(exists);
    EXPECT_EQ(Read(to), "new");
    EXPECT_FALSE(fs::exists(from));

    // A missing source is a failure, not "exists".
    EXPECT_FALSE(platform::RenameNoReplace(from.string(), (dir_ / "x.zip").string(), &error,
                                           &exists));
    EXPECT_FALSE(exists);
    EXPECT_FALSE(error.empty());
}

TEST_F(FileSystemTest, FilesReadAndWriteBeyondFourGibibytes) {
    const fs::path path = dir_ / "sparse.bin";
    platform::File file;
    ASSERT_TRUE(file.Create(path.string(), platform::File::Sharing::Exclusive));
    // 5 * 2^30 + 7 is 5368709127; an offset cut to 32 bits would land at 1073741831 instead.
    const std::uint64_t far = (std::uint64_t{5} << 30) + 7; // sparse: no disk used
    ASSERT_TRUE(file.WriteAt(far, "tail", 4));
    ASSERT_TRUE(file.WriteAt(0, "head", 4));
    char buffer[4] = {};
    ASSERT_TRUE(file.ReadAt(far, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "tail");
    // Only two of the four bytes asked for exist at this offset, and ReadAt does not pass off a
    // short read as success.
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
    // Read, unlike ReadAt, may return less than the buffer holds: the 3 bytes left after Truncate,
    // then 0 at the end.
    EXPECT_EQ(file.Read(all, sizeof all), 3);
    EXPECT_EQ(file.Read(all, sizeof all), 0);
    EXPECT_FALSE(file.OpenRead((dir_ / "gone").string(), platform::File::Sharing::ReadWrite,
                               nullptr, &missing));
    EXPECT_TRUE(missing);
    // The flag is true from the call before, so a folder must actively clear it.
    EXPECT_FALSE(
        file.OpenRead(dir_.string(), platform::File::Sharing::ReadWrite, nullptr, &missing));
    EXPECT_FALSE(missing) << "a folder exists but is no file";
}

} // namespace
