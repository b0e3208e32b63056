#pragma once

#include "platform/DateTime.h"

#include <string>

namespace platform {

// Sets the creation time of the existing file at path to the given local
// calendar time (the file system keeps it in UTC); last-access and last-write
// times stay. Linux keeps no settable creation time: there the file is only
// opened for attribute change and keeps the time it got when it was created.
// Throws std::system_error with the OS's error when the file cannot be opened
// or the time cannot be set.
void SetFileCreationTime(const std::string& path, const DateTimeFields& localTime);

} // namespace platform
