#pragma once

#include "receiver/mail/ZipCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The entries of a filed archive as its central directory lists them: the
// end record, then the directory, nothing else. Ingest checked every entry
// in full once; a page that lists them again reads a few kilobytes however
// much they unpack to. At most `max` entries are read; `total` is the count
// the end record gives. False, with why, when the directory cannot be read.
bool ListArchiveEntries(const std::string& path, std::size_t max, std::vector<ZipEntryFacts>& entries,
                        std::uint64_t& total, std::string& why);
