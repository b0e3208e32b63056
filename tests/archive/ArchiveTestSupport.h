#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace archive_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& Path() const { return path_; }
    std::string Str() const { return path_.string(); }

private:
    fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content);
std::string ReadFile(const fs::path& path);

// Sets a file's or folder's modification time to a local calendar time.
void SetLocalTime(const fs::path& path, int year, int month, int day, int hour, int minute,
                  int second);

// Text that compresses like a machine log: time stamps, modules, numbers.
std::string LogText(std::size_t size, unsigned seed);
std::string RandomBytes(std::size_t size, unsigned seed);

// One entry as both its central directory header and its local header state
// it; ReadArchive fails the test when the two disagree.
struct ZipEntry {
    std::string name;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t offset = 0;
    std::string data; // the stored bytes (compressed for method 8)
};

// Reads an archive strictly in the layout this program writes: local records
// back to back from offset 0, then the central directory, then a 22-byte end
// record, no extra fields or comments anywhere. Adds a gtest failure for every
// deviation.
std::vector<ZipEntry> ReadArchive(const fs::path& zip);
std::vector<std::string> Names(const std::vector<ZipEntry>& entries);
std::string Inflate(const ZipEntry& entry);
std::string RawDeflate9(const std::string& data); // zlib level 9, window 15, memory level 8

// Runs a command through the shell; its exit code and, in output, what it
// printed on stdout and stderr.
int Run(const std::string& command, std::string* output = nullptr);

// Python's zipfile: testzip, deflate sizes against zlib at level 9 and
// extraction into outDir. 0 when all is well; the script's report in output.
int PythonCheck(const fs::path& zip, const fs::path& outDir, std::string* output = nullptr);
int UnzipTest(const fs::path& zip, std::string* output = nullptr);

// Files (relative path -> content) and folders (relative path + "/") below
// a folder, hidden ones included.
struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    bool operator==(const Tree&) const = default;
};
Tree ReadTree(const fs::path& folder);

// Names of a folder in the order the file system lists them, as the writer
// meets them ("." and ".." left out).
std::vector<std::string> ListingOrder(const fs::path& folder);

} // namespace archive_test
