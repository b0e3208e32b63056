/*
 * Lists a ZIP archive's entries from its central directory without unpacking anything. The
 * function reads the file's tail, searches it backwards for the end record, takes the entry count
 * and the directory's size and offset from there, then walks the directory's headers in order.
 * Results are reset at the start and filled along the way, so after a failure the entries read
 * until then are still in the list.
 */
#include "receiver/web/ArchiveEntries.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;

std::uint32_t U16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// Little-endian: the bytes 50 4B 01 02 give 0x02014B50. The top byte is cast before its shift
// because as a signed int a value of 0x80 or more would not fit.
std::uint32_t U32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

bool ListArchiveEntries(const std::string& path, std::size_t max, std::vector<ZipEntryFacts>& entries,
                        std::uint64_t& total, std::string& why) {
    entries.clear();
    total = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        why = "it cannot be opened";
        return false;
    }
    const long size = std::ftell(file.get());
    if (size < static_cast<long>(kEndSize)) {
        why = "it is too short for a ZIP archive";
        return false;
    }
    // The end record: within the last 22 bytes and a comment of at most 64 KiB.
    const long tailSize = std::min<long>(size, static_cast<long>(kEndSize) + 0xFFFF);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (std::fseek(file.get(), size - tailSize, SEEK_SET) != 0 ||
        std::fread(tail.data(), 1, tail.size(), file.get()) != tail.size()) {
        why = "its end cannot be read";
        return false;
    }
    const unsigned char* end = nullptr;
    // Begins at the last place where a whole record fits and ends at 0. A tail of exactly 22 bytes
    // starts at 1, and the decrement in the condition makes the body see 0.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        // The comment length at offset 20 must lead exactly to the file's end: in a tail of 30
        // bytes a record at 0 needs a comment of 8. Signature bytes that merely occur in other
        // data seldom meet this.
        if (U32(&tail[at]) == kEndSignature && at + kEndSize + U16(&tail[at + 20]) == tail.size()) {
            end = &tail[at];
            break;
        }
    }
    if (!end) {
        why = "it has no end record";
        return false;
    }
    total = U16(end + 10);
    const std::uint64_t directorySize = U32(end + 12);
    const std::uint64_t directoryOffset = U32(end + 16);
    // A directory placed anywhere else shows in the headers' signatures.
    if (std::fseek(file.get(), static_cast<long>(directoryOffset), SEEK_SET) != 0) {
        why = "its directory cannot be read";
        return false;
    }
    std::uint64_t read = 0;
    // Stopping at max is a success too; the caller can tell from total that more entries exist.
    while (entries.size() < max && entries.size() < total) {
        unsigned char header[kCentralSize];
        if (read + kCentralSize > directorySize || std::fread(header, 1, sizeof header, file.get()) != sizeof header ||
            U32(header) != kCentralSignature) {
            why = "its directory is cut short or damaged";
            return false;
        }
        const std::size_t nameLength = U16(header + 28);
        const long skip = static_cast<long>(U16(header + 30)) + static_cast<long>(U16(header + 32));
        // Counts the whole entry before its name is read, so a length that runs past the directory
        // fails below. A name of 5 bytes without extra field or comment adds 46 + 5 = 51.
        read += kCentralSize + nameLength + static_cast<std::uint64_t>(skip);
        ZipEntryFacts entry;
        entry.Name.resize(nameLength);
        if (read > directorySize ||
            (nameLength > 0 && std::fread(entry.Name.data(), 1, nameLength, file.get()) != nameLength) ||
            std::fseek(file.get(), skip, SEEK_CUR) != 0) {
            why = "its directory is cut short or damaged";
            return false;
        }
        entry.CompressedSize = U32(header + 20);
        entry.Size = U32(header + 24);
        entries.push_back(std::move(entry));
    }
    return true;
}
