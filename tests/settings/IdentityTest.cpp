/*
 * Exercises three lookups: the version text of a program, the setting of a file's creation time,
 * and the serial number of the physical disk behind a drive letter. The version and creation-time
 * tests work on real files, mostly made in a scratch folder. The disk tests pass a fake catalog to
 * the search, which walks from drives to partitions to logical disks, so that disk layouts and
 * failures can be written as table rows. A last test runs the same search against the machine's
 * own catalog and compares it with the call that takes only a letter.
 */
#include "settings/Identity.h"

#include "platform/Paths.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

using ScratchFolder = test::TempDir;

// --- program version --------------------------------------------------------

TEST(FileVersionText, BlankNameMeansTheRunningProgramWhichCarriesTheBuildVersion) {
    for (const std::string name : {"", "   ", " \t\r\n "}) {
        SCOPED_TRACE("name '" + name + "'");
        EXPECT_EQ(GetFileVersionText(name), EMAILCLIENT_VERSION_TEXT);
    }
    EXPECT_EQ(GetFileVersionText(platform::ExecutablePath()), EMAILCLIENT_VERSION_TEXT);
    EXPECT_EQ(GetAppVersion(), EMAILCLIENT_VERSION_TEXT);
}

TEST(FileVersionText, FilesWithoutVersionGiveTheFixedText) {
    ScratchFolder folder;
    const std::string self = platform::ExecutablePath();
    // The buffer starts zero-filled, so if the program were shorter than 512 bytes the rest of the
    // cut copy would be zeros.
    std::string head(512, '\0');
    std::ifstream(self, std::ios::binary)
        .read(head.data(), static_cast<std::streamsize>(head.size()));

    // The map runs its cases in order of their labels, not as written, and would silently drop a
    // second case with the same label.
    const std::map<std::string, std::string> cases = {
        {"missing file", folder.Path("no-such-file.exe")},
        {"empty file", folder.Write("empty", "")},
        {"text file", folder.Write("readme.txt", "just some text\r\n")},
        {"program cut after its header", folder.Write("cut", head)},
        {"folder", folder.Path("")},
        // Only a blank name is trimmed; any other name is taken as written.
        {"name with a leading blank", " " + self},
    };
    for (const auto& [what, name] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(GetFileVersionText(name), NoVersionText);
    }
}

TEST(FileVersionText, TheProgramItselfCarriesTheVersion) {
    const std::string program =
        std::string(EMAILCLIENT_BINARY_DIR) + "/app/" + platform::ExecutableFileName("emailClient");
    // The main program is a separate build output, so its absence skips the test instead of
    // failing it.
    if (!fs::exists(program))
        GTEST_SKIP() << program << " is not built";
    EXPECT_EQ(GetFileVersionText(program), EMAILCLIENT_VERSION_TEXT);
}

// --- creation time ----------------------------------------------------------

TEST(FileCreationTime, ExistingFileKeepsItsContentAndLastWriteTime) {
    ScratchFolder folder;
    const std::string file = folder.Write("emailToken.txt", "");
    // Taken after the file is written and before the call under test, so any difference later
    // comes from that call.
    const auto lastWrite = fs::last_write_time(file);

    EXPECT_NO_THROW(SetFileCreationTime(file, 45000.5));

    EXPECT_EQ(fs::last_write_time(file), lastWrite);
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(FileCreationTime, MissingFileRaisesTheSystemErrorAndIsNotCreated) {
    ScratchFolder folder;
    const std::string file = folder.Path("emailToken.txt");
    try {
        SetFileCreationTime(file, 45000.5);
        // FAIL returns from the test without throwing, so the catch below does not see it and the
        // check after the block is skipped.
        FAIL() << "no error raised";
    } catch (const std::system_error& error) {
        // Comparing with std::errc tests the portable condition, so the platform's own error
        // number for a missing file matches as well.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(file));
}

// --- disk serial number -----------------------------------------------------

struct FakePartition {
    std::string DeviceID;
    std::vector<std::string> LogicalDisks;
};

struct FakeDrive {
    std::string DeviceID;
    // Holds nullopt for a drive that reports no serial at all.
    std::optional<std::string> Serial;
    std::vector<FakePartition> Partitions;
};

// The catalog fails at the step named in FailAt: "drives", or the DeviceID of
// the drive or partition whose listing should fail.
class FakeCatalog : public platform::DiskCatalog {
public:
    FakeCatalog(std::vector<FakeDrive> drives, std::string failAt)
        : Drives(std::move(drives)), FailAt(failAt) {}

    std::vector<platform::DiskDrive> DiskDrives() override {
        if (FailAt == "drives")
            throw std::runtime_error("service gone");
        std::vector<platform::DiskDrive> result;
        for (const FakeDrive& drive : Drives)
            result.push_back({drive.DeviceID, drive.Serial});
        return result;
    }
    // The drive passed in carries no partitions, so they are found again through its DeviceID; an
    // unknown ID gives an empty list.
    std::vector<platform::DiskPartition> PartitionsOf(const platform::DiskDrive& drive) override {
        if (FailAt == drive.DeviceID)
            throw std::runtime_error("query failed");
        std::vector<platform::DiskPartition> result;
        for (const FakeDrive& fake : Drives)
            if (fake.DeviceID == drive.DeviceID)
                for (const FakePartition& partition : fake.Partitions)
                    result.push_back({partition.DeviceID});
        return result;
    }
    // Searches the partitions of all drives, so partition IDs must be unique across a whole case.
    // Two drives sharing one ID would have their logical disks merged.
    std::vector<platform::LogicalDisk>
    LogicalDisksOf(const platform::DiskPartition& partition) override {
        if (FailAt == partition.DeviceID)
            throw std::runtime_error("query failed");
        std::vector<platform::LogicalDisk> result;
        for (const FakeDrive& drive : Drives)
            for (const FakePartition& fake : drive.Partitions)
                if (fake.DeviceID == partition.DeviceID)
                    for (const std::string& disk : fake.LogicalDisks)
                        result.push_back({disk});
        return result;
    }

private:
    std::vector<FakeDrive> Drives;
    std::string FailAt;
};

struct SerialCase {
    const char* What;
    std::vector<FakeDrive> Drives;
    char Letter;
    std::string Expected;
    // Rows may leave this out, and then no listing throws.
    std::string FailAt = {};
};

TEST(DiskSerialNumber, FindsThePhysicalDiskThatHoldsTheDrive) {
    const FakeDrive system{"PD0", "  WD-WCC4E1234567 \t", {{"PD0#P0", {"C:"}}}};
    // The first partition is empty and C: comes last, so finding it requires going past an empty
    // partition and past a first logical disk that does not match.
    const FakeDrive data{
        "PD1", "S3Z9NB0K", {{"PD1#P0", {}}, {"PD1#P1", {"E:"}}, {"PD1#P2", {"D:", "C:"}}}};
    const FakeDrive noSerial{"PD2", std::nullopt, {{"PD2#P0", {"C:"}}}};
    const FakeDrive secondSystem{"PD3", "SECOND", {{"PD3#P0", {"C:"}}}};

    // The order of the drives matters. With data before system, a failure at PD1 gives an empty
    // text although PD0 also holds C:, so an error ends the search instead of moving on to the
    // next disk. With system first, C: is found on PD0 and PD1 is never queried. Likewise PD2
    // matches C: without a serial, and the answer is empty, not SECOND from PD3.
    const std::vector<SerialCase> cases = {
        {"one disk, serial trimmed", {system}, 'C', "WD-WCC4E1234567"},
        {"drive on the last of several partitions", {data}, 'C', "S3Z9NB0K"},
        {"partition with two logical disks", {data}, 'D', "S3Z9NB0K"},
        {"drive on the second disk",
         {{"PD0", "FIRST", {{"PD0#P0", {"D:"}}}}, data},
         'E',
         "S3Z9NB0K"},
        {"first disk in order wins", {secondSystem, system}, 'C', "SECOND"},
        {"letter that no logical disk has", {system, data}, 'Q', ""},
        {"lower-case letter", {system, data}, 'c', ""},
        {"logical disk named with a trailing backslash",
         {{"PD0", "X", {{"PD0#P0", {"C:\\"}}}}},
         'C',
         ""},
        {"no disks", {}, 'C', ""},
        {"matching disk without serial", {noSerial, secondSystem}, 'C', ""},
        {"service fails", {system}, 'C', "", "drives"},
        {"partition query fails", {data, system}, 'C', "", "PD1"},
        {"logical disk query fails", {data, system}, 'C', "", "PD1#P1"},
        {"failure after the match is never reached", {system, data}, 'C', "WD-WCC4E1234567", "PD1"},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.What);
        // A new catalog for each row keeps one case's drives and failure point out of the next.
        FakeCatalog catalog(c.Drives, c.FailAt);
        EXPECT_EQ(GetDiskSerialNumber(catalog, c.Letter), c.Expected);
    }
}

// Start-up asks for the serial before anything can catch an error.
static_assert(noexcept(GetDiskSerialNumber('C')));

TEST(DiskSerialNumber, RealCatalogAnswersAsTheCatalogSearchDoes) {
    // Whatever disks this machine has: no letter but upper-case ones
    // matches, and the short call answers what a search of the system's
    // catalog finds.
    EXPECT_EQ(GetDiskSerialNumber('c'), "");
    EXPECT_EQ(GetDiskSerialNumber('#'), "");
    const auto catalog = platform::OpenDiskCatalog();
    // Stops the test here if no catalog was opened, since the next line dereferences it.
    ASSERT_TRUE(catalog);
    // The serial itself differs between machines, so only the agreement of the two calls is
    // checked; both may be empty.
    EXPECT_EQ(GetDiskSerialNumber('C'), GetDiskSerialNumber(*catalog, 'C'));
}

} // namespace
