#include "app/ContainerCommand.h"

#include "archive/ArchiveWriter.h"
#include "archive/EzipContainer.h"
#include "platform/FileSystem.h"
#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A ZIP archive as it stands: its end record at its end, naming a central
// directory that ends where the record begins. A container of an archive
// (other than the smallest, which it leaves unchanged) is not one: its
// inserted bytes have moved the record away from where it says.
bool IsZipArchive(const fs::path& path, std::uintmax_t size) {
    std::ifstream in(path, std::ios::binary);
    const std::size_t tail =
        static_cast<std::size_t>(std::min<std::uintmax_t>(size, kZipEndRecordSearch));
    std::vector<unsigned char> bytes(tail);
    if (!in.seekg(static_cast<std::streamoff>(size - tail)) ||
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(tail)))
        return false;
    return FindZipEndRecord(bytes.data(), tail, size).has_value();
}

// What stands at a path that is not a regular file, for the refusal.
std::string KindOf(const fs::file_status& status) {
    switch (status.type()) {
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::symlink:
        return "a link";
    case fs::file_type::block:
    case fs::file_type::character:
        return "a device";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

int Fail(std::FILE* messages, const std::string& text) {
    std::fprintf(messages, "emailClient: %s\n", text.c_str());
    return 1;
}

enum class Direction { Encode, Decode };

int Convert(Direction direction, const std::string& input, std::string output, bool force,
            std::FILE* messages) {
    const bool encode = direction == Direction::Encode;
    if (output.empty())
        output = ContainerOutputPath(input, encode ? ".ezip" : ".zip");
    const fs::path in = platform::FsPath(input);
    const fs::path out = platform::FsPath(output);
    std::error_code ec;

    if (!fs::is_regular_file(in, ec))
        return Fail(messages,
                    "'" + input + "' " + (fs::exists(in, ec) ? "is not a file" : "does not exist"));
    // Only a regular file is ever replaced, and only with force: a link (even
    // one to nothing), a device or a FIFO in the output's place is refused.
    const fs::file_status outStatus = fs::symlink_status(out, ec);
    if (fs::exists(outStatus)) {
        if (fs::equivalent(in, out, ec))
            return Fail(messages, "'" + output + "' is the input itself; name another output");
        if (!fs::is_regular_file(outStatus))
            return Fail(messages, "'" + output + "' exists and is " + KindOf(outStatus) +
                                      "; it is not replaced, not even with --force");
        if (!force)
            return Fail(messages, "'" + output + "' already exists; use --force to replace it");
    }

    const std::uintmax_t size = fs::file_size(in, ec);
    if (ec)
        return Fail(messages, "'" + input + "': " + ec.message());
    if (!encode && size == 0)
        return Fail(messages, "'" + input + "' is empty");
    if (encode && !IsZipArchive(in, size)) {
        std::string reason;
        if (CheckEzipFile(input, &reason) == 0)
            return Fail(messages, "'" + input + "' is already an encoded container");
        return Fail(messages, "'" + input + "' is not a ZIP archive");
    }

    fs::path temp = out;
    temp += ".part-" + std::to_string(platform::CurrentProcessId());
    std::string error;
    const int result = encode ? EncodeEzipFile(input, platform::Utf8(temp), &error)
                              : DecodeEzipFile(input, platform::Utf8(temp), &error);
    if (result != 0) {
        fs::remove(temp, ec);
        return Fail(messages, error.empty() ? "'" + input + "' could not be converted" : error);
    }
    // Without force nothing may stand at the output when the result takes its
    // place (another run may have written it meanwhile); with force only the
    // regular file seen above is replaced.
    bool exists = false;
    std::string reason;
    bool moved = false;
    if (force && fs::is_regular_file(fs::symlink_status(out, ec))) {
        fs::rename(temp, out, ec);
        moved = !ec;
        reason = ec.message();
    } else {
        moved = platform::RenameNoReplace(platform::Utf8(temp), output, &reason, &exists);
    }
    if (!moved) {
        fs::remove(temp, ec);
        if (exists)
            return Fail(messages, "'" + output + "' exists now (written meanwhile); not replaced");
        return Fail(messages, "'" + output + "' cannot be written: " + reason);
    }
    std::fprintf(messages, "emailClient: wrote '%s'\n", output.c_str());
    return 0;
}

} // namespace

std::string ContainerOutputPath(const std::string& input, const std::string& extension) {
    const std::string from = extension == ".zip" ? ".ezip" : ".zip";
    std::string stem = input;
    if (stem.size() > from.size()) {
        if (platform::EqualAsciiNoCase(stem.substr(stem.size() - from.size()), from))
            stem.resize(stem.size() - from.size());
    }
    return stem + extension;
}

int RunEncodeContainer(const std::string& input, std::string output, bool force,
                       std::FILE* messages) {
    return Convert(Direction::Encode, input, std::move(output), force, messages);
}

int RunDecodeContainer(const std::string& input, std::string output, bool force,
                       std::FILE* messages) {
    return Convert(Direction::Decode, input, std::move(output), force, messages);
}
