#include "archive/EzipContainer.h"

#include "archive/ArchiveWriter.h"
#include "platform/FileSystem.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kBlock = 101;
constexpr std::size_t kBlocksPerBuffer = 10240; // about 1 MiB per read

enum class Direction { Encode, Decode, Check };

int Fail(std::string* error, const std::string& message) {
    if (error)
        *error = message;
    return -1;
}

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// The decoded archive's last bytes, as many as can hold its end record.
class Tail {
public:
    void Add(const unsigned char* data, std::size_t size) {
        total_ += size;
        if (size >= kZipEndRecordSearch) {
            bytes_.assign(data + size - kZipEndRecordSearch, data + size);
            return;
        }
        bytes_.insert(bytes_.end(), data, data + size);
        if (bytes_.size() > 2 * kZipEndRecordSearch)
            bytes_.erase(bytes_.begin(), bytes_.end() - kZipEndRecordSearch);
    }
    bool EndsWithZipEndRecord() const {
        const std::size_t size = std::min(bytes_.size(), kZipEndRecordSearch);
        return FindZipEndRecord(bytes_.data() + bytes_.size() - size, size, total_).has_value();
    }

private:
    std::vector<unsigned char> bytes_;
    std::uint64_t total_ = 0;
};

// Decoding (and checking) reads a container that came from outside: every
// inserted byte must be the copy the encoder makes, the size one the encoder
// can give, and the result an archive.
int Transform(const std::string& sourcePath, const std::string& targetPath, Direction direction,
              std::string* error, const std::function<bool()>& stopRequested) {
    const bool encode = direction == Direction::Encode;
    const bool writes = direction != Direction::Check;
    std::string reason;
    if (writes && !platform::DeleteFileIfPresent(targetPath, &reason))
        return Fail(error, "Cannot replace " + Quoted(targetPath) + ": " + reason);
    platform::File source;
    if (!source.OpenRead(sourcePath, platform::File::Sharing::Exclusive, &reason))
        return Fail(error, "Cannot open " + Quoted(sourcePath) + " for reading: " + reason);
    platform::File target;
    if (writes && !target.Create(targetPath, platform::File::Sharing::Exclusive, &reason))
        return Fail(error, "Cannot create " + Quoted(targetPath) + ": " + reason);
    // From here on the target is this call's own: a failure takes it away, so
    // that no half-written or unverified file is mistaken for a result.
    auto failWritten = [&](const std::string& message) {
        target.Close();
        if (writes)
            platform::DeleteFileIfPresent(targetPath);
        return Fail(error, message);
    };
    auto notContainer = [&](const std::string& why) {
        failWritten(Quoted(sourcePath) + " is not an encoded container: " + why);
        return kEzipNotAContainer;
    };

    // Encoding reads 101-byte blocks and writes 102; decoding the reverse.
    const std::size_t in = encode ? kBlock : kBlock + 1;
    const std::size_t out = encode ? kBlock + 1 : kBlock;
    const std::size_t inCapacity = in * kBlocksPerBuffer;
    const std::size_t outCapacity = out * kBlocksPerBuffer + kBlock;
    std::unique_ptr<unsigned char[]> input(new unsigned char[inCapacity]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[outCapacity]);
    Tail tail;
    std::uint64_t consumed = 0; // source bytes before input[0]
    std::size_t have = 0;
    bool end = false;
    while (!end) {
        if (stopRequested && stopRequested())
            return failWritten("The encoding was stopped");
        while (!end && have < inCapacity) {
            const std::int64_t n = source.Read(input.get() + have, inCapacity - have, &reason);
            if (n < 0)
                return failWritten("Cannot read " + Quoted(sourcePath) + ": " + reason);
            if (n == 0)
                end = true;
            have += static_cast<std::size_t>(n);
        }
        // A block is followed by an inserted byte only when at least 102 bytes
        // remain at its start, which the data in hand proves unless the end
        // of the source has been seen.
        std::size_t p = 0;
        std::size_t written = 0;
        while (have - p > kBlock) {
            if (!encode && input[p + kBlock] != input[p])
                return notContainer("the byte at offset " + std::to_string(consumed + p + kBlock) +
                                    " is not a copy of its block's first byte");
            std::memcpy(output.get() + written, input.get() + p, kBlock);
            written += kBlock;
            if (encode)
                output[written++] = input[p];
            p += in;
        }
        if (end) {
            // Every block but the last is 102 bytes long and the last 1 to
            // 101: a container never ends right after an inserted byte.
            if (!encode && p == have && consumed + have > 0)
                return notContainer("impossible size (" + std::to_string(consumed + have) +
                                    " bytes, a multiple of 102)");
            std::memcpy(output.get() + written, input.get() + p, have - p);
            written += have - p;
            p = have;
        }
        if (!encode)
            tail.Add(output.get(), written);
        if (writes && written > 0 && !target.Write(output.get(), written, &reason))
            return failWritten("Cannot write " + Quoted(targetPath) + ": " + reason);
        std::memmove(input.get(), input.get() + p, have - p);
        have -= p;
        consumed += p;
    }
    if (!encode && !tail.EndsWithZipEndRecord())
        return notContainer("it does not decode to a ZIP archive (no end record at its end)");
    if (writes && !target.Close(&reason))
        return failWritten("Cannot write " + Quoted(targetPath) + ": " + reason);
    return 0;
}

int Run(const std::string& sourcePath, const std::string& targetPath, Direction direction,
        std::string* error, const std::function<bool()>& stopRequested = {}) noexcept {
    try {
        return Transform(sourcePath, targetPath, direction, error, stopRequested);
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    } catch (...) {
        return Fail(error, "unexpected failure");
    }
}

} // namespace

int EncodeEzipFile(const std::string& zipPath, const std::string& ezipPath, std::string* error,
                   const std::function<bool()>& stopRequested) noexcept {
    return Run(zipPath, ezipPath, Direction::Encode, error, stopRequested);
}

int DecodeEzipFile(const std::string& ezipPath, const std::string& zipPath,
                   std::string* error) noexcept {
    return Run(ezipPath, zipPath, Direction::Decode, error);
}

int CheckEzipFile(const std::string& ezipPath, std::string* error) noexcept {
    return Run(ezipPath, std::string(), Direction::Check, error);
}
