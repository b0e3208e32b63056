// The Linux disk catalog over a made-up sysfs, udev and mount table.
#include "platform/posix/SysfsDiskCatalog.h"
#include "settings/Identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// sda: udev serial, partitions 1, 2 and 10; sdb: serial only in
// device/serial, partition 1; sdc: no serial, partition 1; vda: serial file,
// no partition table; loop0 and dm-0: no hardware behind them.
class FakeSystem : public ::testing::Test {
protected:
    // Builds the tree afresh for each test, but without a mount table: a test has to write one
    // with MountRoot before it can open the catalog.
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, and Root can be set
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "sysfs-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        Root = pattern;

        Disk("sda", "8:0");
        Partition("sda", "sda1", "8:1", 1);
        Partition("sda", "sda2", "8:2", 2);
        Partition("sda", "sda10", "8:10", 10);
        Write("run/udev/data/b8:0",
              "S:disk/by-id/ata-WDC_X\nE:ID_SERIAL=WDC_X_WD-123\nE:ID_SERIAL_SHORT=WD-123\n");

        Disk("sdb", "8:16");
        Write("sys/devices/sdb/device/serial", "  S3Z9NB0K  \n");
        Partition("sdb", "sdb1", "8:17", 1);

        Disk("sdc", "8:32");
        Write("sys/devices/sdc/serial", "\n"); // present but blank
        Partition("sdc", "sdc1", "8:33", 1);

        Disk("vda", "254:0");
        Write("sys/devices/vda/serial", "VIRT123");

        // Virtual does not create sys/block itself, so these calls have to come after at least one
        // Disk; the symlink would fail without its parent folder.
        Virtual("loop0", "7:0");
        Virtual("dm-0", "253:0");
        // This link is the only tie in the tree between the logical volume dm-0 and the partition
        // it lies on.
        fs::create_directory_symlink(Root / "sys/devices/sda/sda2",
                                     Root / "sys/devices/dm-0/slaves/sda2");
        fs::create_directories(Root / "dev/mapper");
        // The link dangles, as dev/dm-0 is never made; the name in its target has to be enough to
        // find dm-0 in sysfs.
        fs::create_symlink("../dm-0", Root / "dev/mapper/vg-root");
    }
    void TearDown() override { fs::remove_all(Root); }

    // Truncates an existing file, so MountRoot can replace the table from one case to the next.
    void Write(const std::string& name, const std::string& text) {
        fs::create_directories((Root / name).parent_path());
        std::ofstream(Root / name) << text;
    }
    // Enters a device in both indexes: sys/dev/block/8:2 and sys/class/block/sda2 lead to the same
    // folder.
    void Link(const fs::path& device, const std::string& name, const std::string& number) {
        fs::create_directories(Root / "sys/dev/block");
        fs::create_directories(Root / "sys/class/block");
        fs::create_directory_symlink(device, Root / "sys/dev/block" / number);
        fs::create_directory_symlink(device, Root / "sys/class/block" / name);
    }
    // The device folder sets a hardware disk apart from Virtual's entries: both kinds stand in
    // sys/block, yet only those made here are expected among the drives.
    void Disk(const std::string& name, const std::string& number) {
        const fs::path folder = Root / "sys/devices" / name;
        Write("sys/devices/" + name + "/dev", number + "\n");
        fs::create_directories(folder / "device");
        fs::create_directories(folder / "slaves");
        fs::create_directories(Root / "sys/block");
        fs::create_directory_symlink(folder, Root / "sys/block" / name);
        Link(folder, name, number);
    }
    void Virtual(const std::string& name, const std::string& number) {
        const fs::path folder = Root / "sys/devices" / name;
        Write("sys/devices/" + name + "/dev", number + "\n");
        fs::create_directories(folder / "slaves");
        fs::create_directory_symlink(folder, Root / "sys/block" / name);
        Link(folder, name, number);
    }
    // A partition's folder lies inside its disk's and gets no entry in sys/block, so it is not
    // listed as a drive of its own.
    void Partition(const std::string& disk, const std::string& name, const std::string& number,
                   int index) {
        const std::string folder = "sys/devices/" + disk + "/" + name;
        Write(folder + "/dev", number + "\n");
        Write(folder + "/partition", std::to_string(index) + "\n");
        Link(Root / folder, name, number);
    }
    void MountRoot(const std::string& lines) { Write("proc/self/mountinfo", lines); }

    // The partition that carries "C:", or "" when none does.
    std::string PartitionOfC(platform::DiskCatalog& catalog) {
        // The walk goes on after a match, so that a second partition carrying C: is reported
        // rather than missed.
        std::string found;
        for (const auto& drive : catalog.DiskDrives())
            for (const auto& partition : catalog.PartitionsOf(drive))
                for (const auto& disk : catalog.LogicalDisksOf(partition))
                    if (disk.DeviceID == "C:") {
                        EXPECT_EQ(found, "") << "C: twice";
                        found = partition.DeviceID;
                    }
        return found;
    }

    fs::path Root;
};

// A mountinfo line gives the device number third, the mount point fifth, and after the dash the
// file system type and the source. This one mounts /proc, so it must not be taken for the root.
const std::string kProc = "21 27 0:20 / /proc rw,relatime - proc proc rw\n";

TEST_F(FakeSystem, ListsHardwareDisksWithTheirSerialsAndPartitionsInOrder) {
    MountRoot(kProc);
    auto catalog = platform::OpenSysfsDiskCatalog(Root.string());

    const auto drives = catalog->DiskDrives();
    ASSERT_EQ(drives.size(), 4u);
    EXPECT_EQ(drives[0].DeviceID, "/dev/sda");
    EXPECT_EQ(drives[0].SerialNumber, "WD-123");
    EXPECT_EQ(drives[1].DeviceID, "/dev/sdb");
    // The catalog keeps the padding; GetDiskSerialNumber is expected to return the same serial
    // without it.
    EXPECT_EQ(drives[1].SerialNumber, "  S3Z9NB0K  ");
    EXPECT_EQ(drives[2].DeviceID, "/dev/sdc");
    // A serial file with nothing but a newline counts as no serial.
    EXPECT_EQ(drives[2].SerialNumber, std::nullopt);
    EXPECT_EQ(drives[3].DeviceID, "/dev/vda");
    EXPECT_EQ(drives[3].SerialNumber, "VIRT123");

    std::vector<std::string> partitions;
    for (const auto& p : catalog->PartitionsOf(drives[0]))
        partitions.push_back(p.DeviceID);
    // The order goes by partition number: sorted as text, sda10 would come before sda2.
    EXPECT_EQ(partitions, (std::vector<std::string>{"/dev/sda1", "/dev/sda2", "/dev/sda10"}));

    // A disk without partition table is its own partition.
    const auto whole = catalog->PartitionsOf(drives[3]);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].DeviceID, "/dev/vda");
}

TEST_F(FakeSystem, TheRootFileSystemIsDriveC) {
    struct Case {
        const char* What;
        std::string MountTable;
        const char* Partition;
        const char* Serial;
    };
    // The LVM case, traced: 253:0 leads to dm-0, its slaves folder to sda2, and the disk sda
    // around that has the serial WD-123. For btrfs, 0:35 has no entry in sys/dev/block, so the
    // mount source has to name the device. Overlay offers neither, and loop0 has no slaves, so no
    // partition carries C: and the serial is empty.
    const Case cases[] = {
        {"root on a partition", kProc + "27 1 8:2 / / rw - ext4 /dev/sda2 rw\n", "/dev/sda2",
         "WD-123"},
        {"root on a disk without partitions", "27 1 254:0 / / rw - ext4 /dev/vda rw\n", "/dev/vda",
         "VIRT123"},
        {"root on LVM over a partition", "27 1 253:0 / / rw - xfs /dev/mapper/vg-root rw\n",
         "/dev/sda2", "WD-123"},
        {"btrfs: device named by the mount source", "27 1 0:35 / / rw - btrfs /dev/sdb1 rw\n",
         "/dev/sdb1", "S3Z9NB0K"},
        {"btrfs on LVM: source is a link", "27 1 0:35 / / rw - btrfs /dev/mapper/vg-root rw\n",
         "/dev/sda2", "WD-123"},
        {"disk without serial", "27 1 8:33 / / rw - ext4 /dev/sdc1 rw\n", "/dev/sdc1", ""},
        {"later mount over the first wins",
         "27 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 27 8:17 / / rw - ext4 /dev/sdb1 rw\n",
         "/dev/sdb1", "S3Z9NB0K"},
        {"root on overlay (container)", "27 1 0:50 / / rw - overlay overlay rw\n", "", ""},
        {"root on a loop device", "27 1 7:0 / / rw - squashfs /dev/loop0 ro\n", "", ""},
        {"no root in the table", kProc, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        MountRoot(c.MountTable);
        auto catalog = platform::OpenSysfsDiskCatalog(Root.string());
        EXPECT_EQ(PartitionOfC(*catalog), c.Partition);
        EXPECT_EQ(GetDiskSerialNumber(*catalog, 'C'), c.Serial);
    }
}

TEST_F(FakeSystem, UnreadableSystemFailsAsTheServiceWould) {
    // No mount table: the catalog cannot be opened.
    EXPECT_THROW(platform::OpenSysfsDiskCatalog(Root.string()), std::exception);

    MountRoot("27 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
    // This deletes the links in sys/block, not the folders they point to. The catalog still opens;
    // only listing the drives throws, which GetDiskSerialNumber turns into an empty serial.
    fs::remove_all(Root / "sys/block");
    auto catalog = platform::OpenSysfsDiskCatalog(Root.string());
    EXPECT_THROW(catalog->DiskDrives(), std::exception);
    EXPECT_EQ(GetDiskSerialNumber(*catalog, 'C'), "");
}

} // namespace
