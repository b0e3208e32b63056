#include "platform/posix/SysfsDiskCatalog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

// Disk drives are the block devices with a hardware device behind them (loop,
// device-mapper, md, zram have none). A drive's partitions are its sysfs
// children with a "partition" file; a drive that carries a file system
// without a partition table is its own single partition. The logical disk
// "C:" lies on every partition beneath the file system mounted at "/",
// followed down through device-mapper and md layers ("slaves").

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxStackDepth = 16;

// First line of a small sysfs or udev file; nothing when it cannot be read.
std::optional<std::string> ReadFirstLine(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string line;
    if (!std::getline(in, line) && !in.eof())
        return std::nullopt;
    return line;
}

bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

std::string DeviceNumber(const fs::path& deviceDir) {
    const auto dev = ReadFirstLine(deviceDir / "dev");
    if (!dev)
        return {};
    std::string number = *dev;
    while (!number.empty() && static_cast<unsigned char>(number.back()) <= ' ')
        number.pop_back();
    return number;
}

// Undoes the octal escapes (\040 for a blank) of the mount table.
std::string Unescape(const std::string& field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4 && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

class SysfsDiskCatalog final : public DiskCatalog {
public:
    explicit SysfsDiskCatalog(fs::path root) : Root(std::move(root)) { FindRootDevices(); }

    std::vector<DiskDrive> DiskDrives() override {
        std::vector<fs::path> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(Root / "sys/block"))
            entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());

        std::vector<DiskDrive> drives;
        for (const fs::path& entry : entries) {
            std::error_code error;
            if (!fs::exists(entry / "device", error))
                continue;
            DiskDrive drive;
            drive.DeviceID = "/dev/" + entry.filename().string();
            drive.SerialNumber = SerialOf(entry);
            DriveFolders[drive.DeviceID] = entry;
            drives.push_back(std::move(drive));
        }
        return drives;
    }

    std::vector<DiskPartition> PartitionsOf(const DiskDrive& drive) override {
        const auto found = DriveFolders.find(drive.DeviceID);
        if (found == DriveFolders.end())
            return {};
        const fs::path& driveFolder = found->second;

        std::vector<std::pair<long, fs::path>> numbered;
        for (const fs::directory_entry& entry : fs::directory_iterator(driveFolder)) {
            std::error_code error;
            if (!entry.is_directory(error) || !fs::exists(entry.path() / "partition", error))
                continue;
            const auto number = ReadFirstLine(entry.path() / "partition");
            long value = 0;
            if (number)
                std::istringstream(*number) >> value;
            numbered.emplace_back(value, entry.path());
        }
        std::sort(numbered.begin(), numbered.end());

        std::vector<DiskPartition> partitions;
        if (numbered.empty()) {
            partitions.push_back(Partition(driveFolder));
            return partitions;
        }
        for (const auto& [number, folder] : numbered)
            partitions.push_back(Partition(folder));
        return partitions;
    }

    std::vector<LogicalDisk> LogicalDisksOf(const DiskPartition& partition) override {
        const auto found = PartitionNumbers.find(partition.DeviceID);
        if (found == PartitionNumbers.end() || RootDevices.count(found->second) == 0)
            return {};
        return {LogicalDisk{"C:"}};
    }

private:
    DiskPartition Partition(const fs::path& folder) {
        DiskPartition partition{"/dev/" + folder.filename().string()};
        PartitionNumbers[partition.DeviceID] = DeviceNumber(folder);
        return partition;
    }

    // The physical disk's serial: what udev read from the hardware, else
    // what the kernel driver shows.
    std::optional<std::string> SerialOf(const fs::path& driveFolder) const {
        const std::string number = DeviceNumber(driveFolder);
        if (!number.empty()) {
            std::ifstream udev(Root / "run/udev/data" / ("b" + number));
            const std::string key = "E:ID_SERIAL_SHORT=";
            std::string line;
            while (std::getline(udev, line))
                if (line.compare(0, key.size(), key) == 0 && !IsBlank(line.substr(key.size())))
                    return line.substr(key.size());
        }
        for (const char* file : {"serial", "device/serial"}) {
            const auto serial = ReadFirstLine(driveFolder / file);
            if (serial && !IsBlank(*serial))
                return serial;
        }
        return std::nullopt;
    }

    // The block devices at the bottom of the file system mounted at "/".
    void FindRootDevices() {
        std::ifstream in(Root / "proc/self/mountinfo");
        if (!in)
            throw std::runtime_error("the mount table cannot be read");
        std::string line;
        std::string number;
        std::string source;
        bool found = false;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, majorMinor, mountRoot, mountPoint, field;
            if (!(fields >> id >> parent >> majorMinor >> mountRoot >> mountPoint))
                continue;
            if (Unescape(mountPoint) != "/")
                continue;
            while (fields >> field && field != "-") {
            }
            std::string type, mountSource;
            fields >> type >> mountSource;
            // A later line mounts over an earlier one.
            number = majorMinor;
            source = Unescape(mountSource);
            found = true;
        }
        if (!found)
            return;

        std::error_code error;
        fs::path device;
        if (number.compare(0, 2, "0:") != 0 && fs::exists(Root / "sys/dev/block" / number, error))
            device = Root / "sys/dev/block" / number;
        else if (source.compare(0, 5, "/dev/") == 0) {
            // Btrfs and others report a device number of their own; the
            // mount source names the device (often through a link such as
            // /dev/mapper/name or /dev/disk/by-uuid/...).
            const fs::path name = ResolveLinks(Root / source.substr(1)).filename();
            if (!name.empty() && fs::exists(Root / "sys/class/block" / name, error))
                device = Root / "sys/class/block" / name;
        }
        if (!device.empty())
            CollectBottomDevices(device, 0);
    }

    // Follows a chain of links; absolute targets stay below Root.
    fs::path ResolveLinks(fs::path path) const {
        std::error_code error;
        for (int i = 0; i < kMaxStackDepth && fs::is_symlink(path, error); ++i) {
            const fs::path target = fs::read_symlink(path, error);
            if (error)
                break;
            path =
                target.is_absolute() ? Root / target.relative_path() : path.parent_path() / target;
        }
        return path.lexically_normal();
    }

    void CollectBottomDevices(const fs::path& device, int depth) {
        if (depth > kMaxStackDepth)
            return;
        std::error_code error;
        bool hasSlaves = false;
        for (fs::directory_iterator it(device / "slaves", error), end; !error && it != end;
             it.increment(error)) {
            hasSlaves = true;
            CollectBottomDevices(it->path(), depth + 1);
        }
        if (!hasSlaves) {
            const std::string number = DeviceNumber(device);
            if (!number.empty())
                RootDevices.insert(number);
        }
    }

    fs::path Root;
    std::set<std::string> RootDevices;                   // "major:minor"
    std::map<std::string, fs::path> DriveFolders;        // DeviceID -> sysfs folder
    std::map<std::string, std::string> PartitionNumbers; // DeviceID -> "major:minor"
};

} // namespace

std::unique_ptr<DiskCatalog> OpenSysfsDiskCatalog(const std::string& root) {
    return std::make_unique<SysfsDiskCatalog>(fs::path(root.empty() ? "/" : root));
}

std::unique_ptr<DiskCatalog> OpenDiskCatalog() {
    return OpenSysfsDiskCatalog("/");
}

} // namespace platform
