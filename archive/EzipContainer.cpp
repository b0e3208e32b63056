#include "archive/EzipContainer.h"

#include "platform/FileSystem.h"

#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kBlock = 101;
constexpr std::size_t kBlocksPerBuffer = 10240; // about 1 MiB per read

enum class Direction { Encode, Decode };

int Fail(std::string* error, const std::string& message) {
    if (error)
        *error = message;
    return -1;
}

int Transform(const std::string& sourcePath, const std::string& targetPath, Direction direction,
              std::string* error) {
    std::string reason;
    if (!platform::DeleteFileIfPresent(targetPath, &reason))
        return Fail(error, "Cannot replace \"" + targetPath + "\": " + reason);
    platform::File source;
    if (!source.OpenRead(sourcePath, platform::File::Sharing::Exclusive, &reason))
        return Fail(error, "Cannot open \"" + sourcePath + "\" for reading: " + reason);
    platform::File target;
    if (!target.Create(targetPath, platform::File::Sharing::Exclusive, &reason))
        return Fail(error, "Cannot create \"" + targetPath + "\": " + reason);

    // Encoding reads 101-byte blocks and writes 102; decoding the reverse.
    const std::size_t in = direction == Direction::Encode ? kBlock : kBlock + 1;
    const std::size_t out = direction == Direction::Encode ? kBlock + 1 : kBlock;
    const std::size_t inCapacity = in * kBlocksPerBuffer;
    const std::size_t outCapacity = out * kBlocksPerBuffer + kBlock;
    std::unique_ptr<unsigned char[]> input(new unsigned char[inCapacity]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[outCapacity]);
    std::size_t have = 0;
    bool end = false;
    while (!end) {
        while (!end && have < inCapacity) {
            const std::int64_t n = source.Read(input.get() + have, inCapacity - have, &reason);
            if (n < 0)
                return Fail(error, "Cannot read \"" + sourcePath + "\": " + reason);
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
            std::memcpy(output.get() + written, input.get() + p, kBlock);
            written += kBlock;
            if (direction == Direction::Encode)
                output[written++] = input[p];
            p += in;
        }
        if (end) {
            std::memcpy(output.get() + written, input.get() + p, have - p);
            written += have - p;
            p = have;
        }
        if (written > 0 && !target.Write(output.get(), written, &reason))
            return Fail(error, "Cannot write \"" + targetPath + "\": " + reason);
        std::memmove(input.get(), input.get() + p, have - p);
        have -= p;
    }
    if (!target.Close(&reason))
        return Fail(error, "Cannot write \"" + targetPath + "\": " + reason);
    return 0;
}

int Run(const std::string& sourcePath, const std::string& targetPath, Direction direction,
        std::string* error) noexcept {
    try {
        return Transform(sourcePath, targetPath, direction, error);
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    } catch (...) {
        return Fail(error, "unexpected failure");
    }
}

} // namespace

int EncodeEzipFile(const std::string& zipPath, const std::string& ezipPath,
                   std::string* error) noexcept {
    return Run(zipPath, ezipPath, Direction::Encode, error);
}

int DecodeEzipFile(const std::string& ezipPath, const std::string& zipPath,
                   std::string* error) noexcept {
    return Run(ezipPath, zipPath, Direction::Decode, error);
}
