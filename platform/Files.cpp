#include "platform/Files.h"

#include "platform/Paths.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace platform {

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    std::error_code ec;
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

} // namespace platform
