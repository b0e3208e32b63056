#pragma once

#include "platform/DiskCatalog.h"
#include "platform/TeamViewer.h"

#include <string>

// What the program tells about itself and the PC it runs on.

// The text the user sees for a file that carries no version.
inline constexpr char NoVersionText[] = "No version specification";

// The file version of the executable FileName as "major.minor.release.build";
// a name that is empty after trimming means the running executable. Any
// failure (no such file, no version in it) gives NoVersionText.
std::string GetFileVersionText(const std::string& FileName);

// The file version of the running executable, "major.minor.release.build".
// Throws std::system_error with the OS's error when it cannot be read.
std::string GetAppVersion();

// This PC's TeamViewer ID in decimal (unsigned), or "TEAMVIEWER NOT INSTALLED".
// Throws std::runtime_error naming "ClientID" when TeamViewer's record exists
// but holds no usable ID, and std::system_error when it cannot be read; the
// caller decides what the user sees.
std::string GetTeamViewerID(const std::string& source = platform::DefaultTeamViewerSource());

// Sets the creation time of the existing file FileName to the local date-time
// Time (a day count). Throws std::system_error with the OS's error on failure.
// On Linux the file keeps the time it was created with (see platform/FileTimes.h).
void SetFileCreationTime(const std::string& FileName, double Time);

// The serial number of the physical disk that holds drive DriveLetter ("C"
// for the disk with C:), trimmed; the letter must match exactly, case
// included. Empty when no disk holds the drive, when that disk reports no
// serial, or when the OS's disk service fails: start-up must go on without it.
std::string GetDiskSerialNumber(char DriveLetter) noexcept;

// The same search over the given catalog.
std::string GetDiskSerialNumber(platform::DiskCatalog& catalog, char DriveLetter) noexcept;
