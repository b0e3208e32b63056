#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Where TeamViewer keeps this PC's ID: the key below HKEY_LOCAL_MACHINE on
// Windows (read in the 32-bit registry view), its global configuration file on
// Linux. Tests pass their own.
std::string DefaultTeamViewerSource();

// The ID that TeamViewer recorded for this PC; nothing when TeamViewer is not
// installed (no such key or file). Throws std::runtime_error naming "ClientID"
// when the record exists but holds no such value or no 32-bit number, and
// std::system_error when the record exists but cannot be read. IDs are
// unsigned: a record that keeps them signed is read back modulo 2^32.
std::optional<std::uint32_t>
ReadTeamViewerClientID(const std::string& source = DefaultTeamViewerSource());

} // namespace platform
