// The archive check against archives an extracting tool would read other
// than the check did: a second name, a link, a directory that renames.

#include "receiver/mail/ZipCheck.h"

#include "ReceiverTestSupport.h"

#include <gtest/gtest.h>

using namespace receivertest;

namespace {

// A stored (uncompressed) entry with the fields MakeZip leaves at their
// usual values.
struct RawEntry {
    std::string Name;
    std::string Data;
    std::uint16_t MadeBy = 20; // upper byte: the host (3 Unix)
    std::uint32_t External = 0x20;
    std::string LocalExtra = {};
    std::string CentralExtra = {};
    std::string CentralName = {}; // "" for Name
};

std::string RawZip(const std::vector<RawEntry>& entries) {
    std::string zip, directory;
    for (const RawEntry& e : entries) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.Data.data()), static_cast<uInt>(e.Data.size())));
        const auto offset = static_cast<std::uint32_t>(zip.size());
        const std::string centralName = e.CentralName.empty() ? e.Name : e.CentralName;
        Put32(zip, 0x04034B50);
        Put16(zip, 20);
        Put16(zip, 0);
        Put16(zip, 0);
        Put32(zip, 0);
        Put32(zip, crc);
        Put32(zip, static_cast<std::uint32_t>(e.Data.size()));
        Put32(zip, static_cast<std::uint32_t>(e.Data.size()));
        Put16(zip, static_cast<std::uint32_t>(e.Name.size()));
        Put16(zip, static_cast<std::uint32_t>(e.LocalExtra.size()));
        zip += e.Name + e.LocalExtra + e.Data;
        Put32(directory, 0x02014B50);
        Put16(directory, e.MadeBy);
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, static_cast<std::uint32_t>(e.Data.size()));
        Put32(directory, static_cast<std::uint32_t>(e.Data.size()));
        Put16(directory, static_cast<std::uint32_t>(centralName.size()));
        Put16(directory, static_cast<std::uint32_t>(e.CentralExtra.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, e.External);
        Put32(directory, offset);
        directory += centralName + e.CentralExtra;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(zip.size());
    zip += directory;
    Put32(zip, 0x06054B50);
    Put32(zip, 0);
    Put16(zip, static_cast<std::uint32_t>(entries.size()));
    Put16(zip, static_cast<std::uint32_t>(entries.size()));
    Put32(zip, static_cast<std::uint32_t>(directory.size()));
    Put32(zip, directoryOffset);
    Put16(zip, 0);
    return zip;
}

// The Info-ZIP Unicode Path field: version 1, the CRC-32 of the entry's
// name (so that unzip believes it), the other name.
std::string UnicodePath(const std::string& entryName, const std::string& unicodeName) {
    std::string field;
    Put16(field, 0x7075);
    Put16(field, static_cast<std::uint32_t>(5 + unicodeName.size()));
    field += '\x01';
    Put32(field, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(entryName.data()), static_cast<uInt>(entryName.size()))));
    return field + unicodeName;
}

std::string Checked(const std::string& zip, const ReceiverLimits& limits = {}) {
    test::TempDir dir;
    ZipFacts facts;
    Refusal refusal;
    const bool passed = CheckZipFile(dir.Write("t.zip", zip), limits, facts, refusal);
    EXPECT_EQ(passed, refusal.Reason.empty()) << refusal.Reason;
    return refusal.Reason + (refusal.Detail.empty() ? "" : ": " + refusal.Detail);
}

std::string ReasonOf(const std::string& checked) { return checked.substr(0, checked.find(':')); }

TEST(ZipCheck, EntriesAreFilesOrFoldersUnderOneName) {
    const std::string name = "machine2/harmless.txt";
    const std::string other = "../../unicode-path-escape.txt";
    constexpr std::uint16_t kUnix = 3 << 8 | 30;
    struct Case {
        const char* what;
        RawEntry entry;
        std::string reason;
    };
    const Case cases[] = {
        {"a plain entry", {name, "x"}, ""},
        {"a Unix file", {name, "x", kUnix, 0100644u << 16}, ""},
        {"a Unix folder", {"machine2/", "", kUnix, (040755u << 16) | 0x10}, ""},
        {"a Unix entry without a mode", {name, "x", kUnix, 0}, ""},
        // The mode bits mean something only from a Unix host.
        {"link bits from a DOS host", {name, "x", 0, 0120777u << 16}, ""},
        {"a symbolic link", {"logs/current", "/etc/passwd", kUnix, 0120777u << 16}, "zip-link-entry"},
        {"a named pipe", {"logs/pipe", "", kUnix, 010644u << 16}, "zip-special-entry"},
        {"a device", {"logs/dev", "", kUnix, 020644u << 16}, "zip-special-entry"},
        {"a Unicode Path that agrees", {name, "x", 20, 0x20, UnicodePath(name, name), UnicodePath(name, name)}, ""},
        {"another Unicode Path in both headers",
         {name, "x", 20, 0x20, UnicodePath(name, other), UnicodePath(name, other)}, "zip-unicode-path"},
        {"another Unicode Path in the directory only", {name, "x", 20, 0x20, "", UnicodePath(name, other)},
         "zip-unicode-path"},
        {"another Unicode Path in the local header only", {name, "x", 20, 0x20, UnicodePath(name, other), ""},
         "zip-unicode-path"},
        {"a Unicode Path field too short", {name, "x", 20, 0x20, std::string("\x75\x70\x02\x00\x01\x00", 6), ""},
         "zip-unicode-path"},
        {"a directory that renames the entry", {"logs/b.log", "x", 20, 0x20, "", "", "../../evil"}, "zip-malformed"},
    };
    for (const Case& c : cases) {
        const std::string checked = Checked(RawZip({{"logs/", ""}, c.entry}));
        EXPECT_EQ(ReasonOf(checked), c.reason) << c.what << ": " << checked;
        if (!c.reason.empty()) {
            EXPECT_NE(checked.find(c.entry.Name), std::string::npos) << c.what << ": " << checked;
        }
    }
}

// The names a listing gives are text to show: UTF-8 whatever the archive
// holds (a name without the UTF-8 flag may be in any code page).
TEST(ZipCheck, ListedNamesAreValidUtf8) {
    test::TempDir dir;
    const std::string zip = dir.Write("t.zip", RawZip({{"logs/caf\xe9.log", "x"}, {"logs/M\xc3\xbcller.log", "y"}}));
    ZipFacts facts;
    Refusal refusal;
    std::vector<ZipEntryFacts> entries;
    ASSERT_TRUE(CheckZipFile(zip, {}, facts, refusal, &entries)) << refusal.Detail;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "logs/caf\\xE9.log");
    EXPECT_EQ(entries[1].Name, "logs/M\xc3\xbcller.log");
    // So is a refusal's detail.
    const std::string refused = Checked(RawZip({{"caf\xe9", "x", 3 << 8 | 30, 0120777u << 16}}));
    EXPECT_EQ(ReasonOf(refused), "zip-link-entry");
    EXPECT_NE(refused.find("\"caf\\xE9\""), std::string::npos) << refused;
}

// Entries each well below the floor from which the ratio counts, together
// far above it and above the ratio: the bomb is the archive, not an entry.
TEST(ZipCheck, TheExpansionRatioIsTheWholeArchives) {
    ReceiverLimits limits;
    limits.ExpansionFloorBytes = 1 << 20;
    limits.ExpansionRatio = 100;
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back({"z" + std::to_string(i), std::string(512 << 10, '\0')});
    const std::string zip = MakeZip(entries);
    ASSERT_GT(20ull << 20, zip.size() * 100) << "the archive must be a bomb by its ratio";
    EXPECT_EQ(ReasonOf(Checked(zip, limits)), "zip-expansion-ratio");
    // The same entries under a ratio they keep.
    limits.ExpansionRatio = 100000;
    EXPECT_EQ(Checked(zip, limits), "");
}

} // namespace
