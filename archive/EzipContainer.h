#pragma once

#include <functional>
#include <string>

constexpr int kEzipNotAContainer = -2;

// The encoded container that leaves the system instead of the bare archive:
// the archive cut into blocks of 101 bytes, each block except the last one
// followed by a copy of its own first byte. No header, no key, no check value;
// the status server decodes by the same rule.
//
// Both functions stream with constant memory, replace the target (a read-only
// target is not replaced), and return 0 on success and -1 on any failure, with
// the reason in *error; decoding and checking return kEzipNotAContainer
// instead when the source was read but is no container (its sender's fault,
// where -1 is a failure of the files here). A target that the call created is
// removed again after a failure.
//
// Decoding takes nothing on trust: the source must be a container of a ZIP
// archive. It fails, naming the reason ("... is not an encoded container:
// ..."), when an inserted byte is not a copy of its block's first byte, when
// the size is one no container has (a multiple of 102 bytes, or 0), or when
// the result does not end with a ZIP end record whose central directory ends
// where the record begins.

// stopRequested, when given, is asked between buffers of blocks; true ends
// the encoding as a failure ("The encoding was stopped"), the target removed.
int EncodeEzipFile(const std::string& zipPath, const std::string& ezipPath,
                   std::string* error = nullptr,
                   const std::function<bool()>& stopRequested = {}) noexcept;

int DecodeEzipFile(const std::string& ezipPath, const std::string& zipPath,
                   std::string* error = nullptr) noexcept;

// The checks of DecodeEzipFile without writing anything: 0 when ezipPath is a
// container of a ZIP archive, -1 and the reason otherwise.
int CheckEzipFile(const std::string& ezipPath, std::string* error = nullptr) noexcept;
