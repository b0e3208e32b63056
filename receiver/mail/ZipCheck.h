#pragma once

#include "receiver/mail/Limits.h"

#include <cstdint>
#include <string>
#include <vector>

// One entry of an archive the check read through.
struct ZipEntryFacts {
    std::string Name; // as VisibleUtf8 gives it: bytes that are not UTF-8 as \xNN
    std::uint64_t CompressedSize = 0;
    std::uint64_t Size = 0;
};

// What the check learnt of an archive it accepted.
struct ZipFacts {
    std::uint64_t Entries = 0;
    std::uint64_t UnpackedBytes = 0;
};

// Reads the ZIP archive at `path` from its first byte to its last: every
// local record in turn, each entry inflated and its CRC-32 and sizes compared
// with what the record and the central directory declare, the running total
// held against the limits; then the central directory and its end record,
// which must describe exactly the records read and end the file. Nothing is
// written; memory stays constant whatever the archive holds. Returns false
// with the refusal on the first fault.
// `entries`, when given, receives every entry in the archive's order (the
// page lists a filed archive through it, never unpacking it to disk).
bool CheckZipFile(const std::string& path, const ReceiverLimits& limits, ZipFacts& facts,
                  Refusal& refusal, std::vector<ZipEntryFacts>* entries = nullptr);

// Whether an entry name may be filed: relative, no "..", no drive, no
// control characters. Backslashes count as separators.
bool IsSafeEntryName(const std::string& name, std::string* why = nullptr);
