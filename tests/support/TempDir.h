#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace test {

// Texts are UTF-8 throughout the program; these are the path conversions the
// tests use, so a name reaches the file system the way the program's own
// platform::FsPath puts it there (wide on Windows).
inline std::filesystem::path U8Path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string U8String(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// A fresh folder for one test, removed with everything in it afterwards.
// The folder comes back with the system's own separator ("\" on Windows).
class TempDir {
public:
    TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
    // The same inside another folder (a disk of the test's own).
    explicit TempDir(const std::filesystem::path& base) {
        std::random_device entropy;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                base / ("emailclient-test-" + std::to_string(entropy()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                root_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder in " + U8String(base));
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder and the name joined as the program joins them: the name is
    // kept as written.
    std::string Path(const std::string& name = {}) const {
        return U8String(root_) + static_cast<char>(std::filesystem::path::preferred_separator) +
               name;
    }
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(Full(name).parent_path());
        std::ofstream out(Full(name), std::ios::binary | std::ios::trunc);
        out << bytes;
        return Path(name);
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Full(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Full(name)); }

private:
    std::filesystem::path Full(const std::string& name) const {
        return (root_ / U8Path(name)).make_preferred();
    }

    std::filesystem::path root_;
};

} // namespace test
