#pragma once

#include <string>

// The encoded container that leaves the system instead of the bare archive:
// the archive cut into blocks of 101 bytes, each block except the last one
// followed by a copy of its own first byte. No header, no key, no check value;
// the status server decodes by the same rule.
//
// Both functions stream with constant memory, replace the target (a read-only
// target is not replaced), and return 0 on success and -1 on any failure, with
// the reason in *error. A target written part-way may remain after a failure.

int EncodeEzipFile(const std::string& zipPath, const std::string& ezipPath,
                   std::string* error = nullptr) noexcept;

int DecodeEzipFile(const std::string& ezipPath, const std::string& zipPath,
                   std::string* error = nullptr) noexcept;
