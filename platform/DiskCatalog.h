#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The PC's disks as the management service of the OS lists them: physical
// disk drives, the partitions on each, the logical disks (drive letters) on
// each partition. On Linux the file system mounted at "/" is the logical disk
// "C:"; no other partition carries a drive letter.

struct DiskDrive {
    std::string DeviceID;
    std::optional<std::string> SerialNumber; // nothing when the drive reports none
};

struct DiskPartition {
    std::string DeviceID;
};

struct LogicalDisk {
    std::string DeviceID; // "C:"
};

// Every call may throw when the service fails.
class DiskCatalog {
public:
    virtual ~DiskCatalog() = default;
    virtual std::vector<DiskDrive> DiskDrives() = 0;
    virtual std::vector<DiskPartition> PartitionsOf(const DiskDrive& drive) = 0;
    virtual std::vector<LogicalDisk> LogicalDisksOf(const DiskPartition& partition) = 0;
};

// Connects to the management service of this PC; throws when it cannot.
std::unique_ptr<DiskCatalog> OpenDiskCatalog();

} // namespace platform
