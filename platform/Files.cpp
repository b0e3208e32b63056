/*
 * Reads a whole file through a stream and writes one through File, answering a failure with false.
 */
#include "platform/Files.h"

#include "platform/FileSystem.h"
#include "platform/Paths.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace platform {

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    std::error_code ec;
    // Checked before opening because a stream on POSIX can open a folder; the error_code form
    // turns a missing path into false.
    if (!std::filesystem::is_regular_file(FsPath(path), ec))
        return false;
    try {
        std::ifstream in(FsPath(path), std::ios::binary);
        if (!in)
            return false;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !in.bad();
    } catch (const std::exception&) {
        bytes.clear();
        return false;
    }
}

bool WriteOwnFile(const std::string& path, const std::string& bytes, WriteMode mode,
                  std::string* error) {
    File file;
    const bool opened = mode == WriteMode::Append
                            ? file.OpenAppend(path, error)
                            : file.Create(path, File::Sharing::ReadWrite, error);
    // Stops at the first failed step; success means that Close went through too.
    return opened && file.Write(bytes.data(), bytes.size(), error) && file.Close(error);
}

} // namespace platform
