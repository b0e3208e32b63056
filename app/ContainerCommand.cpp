#include "app/ContainerCommand.h"

#include "archive/EzipContainer.h"
#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Local file header, or end of central directory for an archive without
// entries: how every ZIP archive the program makes begins.
bool StartsLikeZip(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    if (!in.read(head, 4))
        return false;
    return head[0] == 'P' && head[1] == 'K' &&
           ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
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
    if (fs::exists(out, ec)) {
        if (fs::equivalent(in, out, ec))
            return Fail(messages, "'" + output + "' is the input itself; name another output");
        if (!force)
            return Fail(messages, "'" + output + "' already exists; use --force to replace it");
        if (fs::is_directory(out, ec))
            return Fail(messages, "'" + output + "' is a folder");
    }

    const std::uintmax_t size = fs::file_size(in, ec);
    if (ec)
        return Fail(messages, "'" + input + "': " + ec.message());
    if (encode && !StartsLikeZip(in))
        return Fail(messages, "'" + input + "' is not a ZIP archive");
    // Every block but the last is 102 bytes long, the last 1 to 101: a
    // container never has a size that 102 divides.
    if (!encode && size == 0)
        return Fail(messages, "'" + input + "' is empty");
    if (!encode && size % 102 == 0)
        return Fail(messages, "'" + input + "' is not an encoded container (impossible size)");

    fs::path temp = out;
    temp += ".part-" + std::to_string(platform::CurrentProcessId());
    std::string error;
    const int result = encode ? EncodeEzipFile(input, platform::Utf8(temp), &error)
                              : DecodeEzipFile(input, platform::Utf8(temp), &error);
    if (result != 0) {
        fs::remove(temp, ec);
        return Fail(messages, error.empty() ? "'" + input + "' could not be converted" : error);
    }
    if (!encode && !StartsLikeZip(temp)) {
        fs::remove(temp, ec);
        return Fail(messages, "'" + input + "' does not decode to a ZIP archive");
    }
    fs::rename(temp, out, ec);
    if (ec) {
        const std::string reason = ec.message();
        fs::remove(temp, ec);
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
