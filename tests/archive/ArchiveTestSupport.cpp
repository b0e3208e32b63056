/*
 * Makes test files with repeatable content and chosen times, and reads ZIP archives back
 * independently of the writer under test. ReadArchive loads the whole file, starts at the end
 * record, follows the central directory and compares each header with its local record. The
 * entries it returns keep their stored bytes, which Inflate turns back into file content for
 * comparison. Deviations become gtest failures instead of exceptions, so a caller may get a
 * shortened list and must not count on an entry being there.
 */
#include "ArchiveTestSupport.h"

#include "platform/FileSystem.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <zlib.h>

namespace archive_test {

namespace {

// Reads little-endian: the bytes 50 4B give 0x4B50. The casts to unsigned char keep bytes from
// 0x80 up from being sign-extended into the high half. Nothing checks the range, so the caller
// must know that at + 1 lies inside b.
std::uint16_t Get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The low half comes first: 0x4B50 and 0x0605 give 0x06054B50. Widening before the shift keeps a
// high half from 0x8000 up out of the sign bit of an int.
std::uint32_t Get32(const std::string& b, std::size_t at) {
    return Get16(b, at) | (static_cast<std::uint32_t>(Get16(b, at + 2)) << 16);
}

} // namespace

// The counter keeps the names within one process apart even if the random number repeats.
TempDir::TempDir() {
    static int counter = 0;
    std::random_device random;
    path_ = fs::temp_directory_path() /
            ("archive-test-" + std::to_string(random()) + "-" + std::to_string(++counter));
    fs::create_directories(path_);
}

// The error_code overloads keep failures of the clean-up from throwing out of the destructor. A
// folder gets its permissions before the increment descends into it, so one that was unreadable
// can still be emptied.
TempDir::~TempDir() {
    std::error_code ignored;
    // Read-only files and folders made by a test must not keep their folder alive.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// Binary mode keeps "\r\n" as given. A failed ASSERT leaves only this helper; the calling test
// runs on unless it checks for the failure itself.
void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string and no failure, just like an empty file.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void SetLocalTime(const fs::path& path, int year, int month, int day, int hour, int minute,
                  int second) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0: May 2023 is stored as 123 and 4.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime find out whether daylight saving time applied on that date.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    const auto sys = std::chrono::system_clock::from_time_t(t);
    fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// Within one build the same size and seed give the same text. Time stamps never run backwards, as
// each line adds 0 to 2 seconds.
std::string LogText(std::size_t size, unsigned seed) {
    static const char* modules[] = {"Exposer", "Loader", "Punch",  "Drum",
                                    "Vacuum",  "Focus",  "Network"};
    static const char* levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    std::mt19937 random(seed);
    std::string text;
    // The loop overshoots by less than one line, and the spare 128 bytes hold that without
    // reallocating.
    text.reserve(size + 128);
    long long seconds = 1600000000;
    char line[160];
    while (text.size() < size) {
        seconds += random() % 3;
        std::snprintf(line, sizeof line,
                      "%lld.%03u [%s] %-8s plate %u exposed, power %u.%02u mW, drum %u rpm\r\n",
                      seconds, static_cast<unsigned>(random() % 1000), levels[random() % 6],
                      modules[random() % 7], static_cast<unsigned>(random() % 100000),
                      static_cast<unsigned>(random() % 300), static_cast<unsigned>(random() % 100),
                      static_cast<unsigned>(100 + random() % 1100));
        text += line;
    }
    // Cuts to exactly the size asked for, so the last line may end in the middle.
    text.resize(size);
    return text;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

std::vector<ZipEntry> ReadArchive(const fs::path& zip) {
    const std::string b = ReadFile(zip);
    std::vector<ZipEntry> entries;
    if (b.size() < 22) {
        ADD_FAILURE() << zip << " is shorter than an end record";
        return entries;
    }
    // With no archive comment allowed, the end record is exactly the last 22 bytes. An archive of
    // 22 bytes gives end = 0 and has no entries.
    const std::size_t end = b.size() - 22;
    EXPECT_EQ(Get32(b, end), 0x06054B50u) << "no end record at the very end of " << zip;
    EXPECT_EQ(Get16(b, end + 4), 0);
    EXPECT_EQ(Get16(b, end + 6), 0);
    const std::uint16_t count = Get16(b, end + 8);
    EXPECT_EQ(Get16(b, end + 10), count);
    const std::uint32_t cdSize = Get32(b, end + 12);
    const std::uint32_t cdOffset = Get32(b, end + 16);
    EXPECT_EQ(Get16(b, end + 20), 0) << "archive comment";
    // Added in 64 bits, so two large 32-bit values cannot wrap around to a sum that happens to
    // match.
    EXPECT_EQ(std::uint64_t{cdOffset} + cdSize, end)
        << "central directory does not end at the end record";
    std::size_t at = cdOffset;
    std::uint64_t expectedLocal = 0;
    for (unsigned i = 0; i < count; ++i) {
        // 46 bytes is the fixed part of a central header. Going on after a bad one would read
        // fields from arbitrary places, so the walk ends with the entries found so far.
        if (at + 46 > end || Get32(b, at) != 0x02014B50u) {
            ADD_FAILURE() << "central header " << i << " missing";
            return entries;
        }
        ZipEntry e;
        e.versionMadeBy = Get16(b, at + 4);
        e.versionNeeded = Get16(b, at + 6);
        e.flags = Get16(b, at + 8);
        e.method = Get16(b, at + 10);
        e.time = Get16(b, at + 12);
        e.date = Get16(b, at + 14);
        e.crc = Get32(b, at + 16);
        e.compressedSize = Get32(b, at + 20);
        e.size = Get32(b, at + 24);
        const std::uint16_t nameLength = Get16(b, at + 28);
        EXPECT_EQ(Get16(b, at + 30), 0) << "extra field";
        EXPECT_EQ(Get16(b, at + 32), 0) << "file comment";
        EXPECT_EQ(Get16(b, at + 34), 0) << "disk number";
        EXPECT_EQ(Get16(b, at + 36), 0) << "internal attributes";
        e.externalAttributes = Get32(b, at + 38);
        e.offset = Get32(b, at + 42);
        e.name = b.substr(at + 46, nameLength);
        // Only the name is added to the fixed part, as extra field and comment must be empty:
        // "Logs/" moves on by 51 bytes.
        at += 46 + nameLength;

        // The local header repeats the central one, records lie back to back.
        const std::size_t l = e.offset;
        EXPECT_EQ(l, expectedLocal) << "gap or overlap before " << e.name;
        // A central header was found between cdOffset and end, so the 30 bytes in front of
        // cdOffset that are read here lie inside the file.
        if (l + 30 > cdOffset || Get32(b, l) != 0x04034B50u) {
            ADD_FAILURE() << "local header of " << e.name << " missing";
            return entries;
        }
        EXPECT_EQ(Get16(b, l + 4), e.versionNeeded) << e.name;
        EXPECT_EQ(Get16(b, l + 6), e.flags) << e.name;
        EXPECT_EQ(Get16(b, l + 8), e.method) << e.name;
        EXPECT_EQ(Get16(b, l + 10), e.time) << e.name;
        EXPECT_EQ(Get16(b, l + 12), e.date) << e.name;
        EXPECT_EQ(Get32(b, l + 14), e.crc) << e.name;
        EXPECT_EQ(Get32(b, l + 18), e.compressedSize) << e.name;
        EXPECT_EQ(Get32(b, l + 22), e.size) << e.name;
        EXPECT_EQ(Get16(b, l + 26), nameLength) << e.name;
        EXPECT_EQ(Get16(b, l + 28), 0) << "local extra field of " << e.name;
        EXPECT_EQ(b.substr(l + 30, nameLength), e.name);
        e.data = b.substr(l + 30 + nameLength, e.compressedSize);
        // Where the next record must start: "Logs/a.log" at offset 35 with 7 stored bytes gives 35
        // + 30 + 10 + 7 = 82.
        expectedLocal = l + 30 + nameLength + std::uint64_t{e.compressedSize};
        entries.push_back(std::move(e));
    }
    // This also holds without entries, where both are 0.
    EXPECT_EQ(expectedLocal, cdOffset) << "gap between the last record and the central directory";
    EXPECT_EQ(at, end) << "central directory size disagrees with its headers";
    return entries;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    return names;
}

// The output buffer has exactly the size the header states. A stream that yields more cannot reach
// Z_STREAM_END and fails the test; one that yields less comes back shorter.
std::string Inflate(const ZipEntry& entry) {
    if (entry.method == 0)
        return entry.data;
    z_stream z{};
    // Negative window bits select raw deflate, the form ZIP stores, without zlib header and
    // checksum.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out(entry.size, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.data.data()));
    z.avail_in = static_cast<uInt>(entry.data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << "deflate data of " << entry.name;
    EXPECT_EQ(z.avail_in, 0u) << "data after the deflate stream of " << entry.name;
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

std::string RawDeflate9(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the worst case, so a single call with Z_FINISH completes the
    // stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A link to a folder is listed as a folder, but the iterator does not descend into it, so its
// content is missing from the tree.
Tree ReadTree(const fs::path& folder) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (it->is_directory())
            tree.folders.insert(relative + "/");
        else
            tree.files[relative] = ReadFile(it->path());
    }
    return tree;
}

// Names are passed on unsorted and unfiltered, since the tests derive the expected entry order
// from them.
std::vector<std::string> ListingOrder(const fs::path& folder) {
    std::vector<platform::DirectoryEntry> listing;
    EXPECT_TRUE(platform::ListDirectory(folder.string(), listing)) << folder;
    std::vector<std::string> names;
    for (const auto& e : listing)
        names.push_back(e.Name);
    return names;
}

} // namespace archive_test
