/*
 * Gathers facts about the running executable and its PC through the platform layer and hands them
 * on as text; one function instead stamps a file's creation time. The functions keep no state and
 * need no order of calls. They differ in how a failure shows: the file version text and the disk
 * serial turn it into a fixed or empty text, while the others let the exception reach the caller.
 */
#include "settings/Identity.h"

#include "platform/FileTimes.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/VersionInfo.h"

#include <cstdio>
#include <system_error>

namespace {

const char kNoTeamViewerText[] = "TEAMVIEWER NOT INSTALLED";

std::string VersionText(const platform::FileVersion& version) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version.Major, version.Minor, version.Release,
                  version.Build);
    return text;
}

} // namespace

std::string GetFileVersionText(const std::string& FileName) {
    try {
        const std::string file = platform::TrimBlanksAndControls(FileName).empty()
                                     ? platform::ExecutablePath()
                                     : FileName;
        platform::FileVersion version;
        std::error_code error;
        if (!platform::ReadFileVersion(file, version, error))
            return NoVersionText;
        return VersionText(version);
    } catch (...) {
        return NoVersionText;
    }
}

std::string GetAppVersion() {
    const std::string file = platform::ExecutablePath();
    platform::FileVersion version;
    std::error_code error;
    if (!platform::ReadFileVersion(file, version, error))
        throw std::system_error(error, file);
    return VersionText(version);
}

std::string GetTeamViewerID(const std::string& source) {
    const auto id = platform::ReadTeamViewerClientID(source);
    if (!id)
        return kNoTeamViewerText;
    return std::to_string(*id);
}

void SetFileCreationTime(const std::string& FileName, double Time) {
    platform::SetFileCreationTime(FileName, platform::DecodeDateTime(Time));
}

std::string GetDiskSerialNumber(platform::DiskCatalog& catalog, char DriveLetter) noexcept {
    // The serial only identifies the PC in the line report; a virtual disk
    // without one, or a management service that fails, must not stop the
    // program from starting.
    try {
        const std::string wanted = std::string(1, DriveLetter) + ":";
        // The serial belongs to the drive and the letter to a logical disk, so the search goes
        // down through the partitions and ends at the first match.
        for (const platform::DiskDrive& drive : catalog.DiskDrives())
            for (const platform::DiskPartition& partition : catalog.PartitionsOf(drive))
                for (const platform::LogicalDisk& disk : catalog.LogicalDisksOf(partition))
                    if (disk.DeviceID == wanted)
                        return platform::TrimBlanksAndControls(drive.SerialNumber.value_or(""));
    } catch (...) {
    }
    return {};
}

std::string GetDiskSerialNumber(char DriveLetter) noexcept {
    try {
        // This call lies outside the other overload's handler, and an exception that left a
        // noexcept function would end the program.
        const auto catalog = platform::OpenDiskCatalog();
        return GetDiskSerialNumber(*catalog, DriveLetter);
    } catch (...) {
        return {};
    }
}
