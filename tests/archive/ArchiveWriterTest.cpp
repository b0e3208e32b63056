#include "archive/ArchiveWriter.h"
#include "archive/DeflatePool.h"
#include "ArchiveTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using namespace archive_test;

std::string S(const fs::path& p) {
    return p.string();
}

// The root folder as the attachment builder derives it from a folder path:
// everything up to and including the last separator.
std::string RootOf(const fs::path& folder) {
    return S(folder.parent_path()) + "/";
}

std::uint16_t DosDate(int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

std::uint16_t DosTime(int hour, int minute, int second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

const ZipEntry* Find(const std::vector<ZipEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

// The listing must put "." first for the folder's own entry to carry its own
// time; every file system this runs on does, but say so if one does not.
void ExpectDotFirst(const fs::path& folder) {
    const auto order = ListingOrder(folder);
    ASSERT_FALSE(order.empty());
    ASSERT_EQ(order.front(), ".") << "this file system lists " << folder << " with \".\" later";
}

// unzip and Python's zipfile both accept the archive, and Python unpacks it to
// exactly the expected tree.
void ExpectReadersAgree(const fs::path& zip, const Tree& expected) {
    std::string output;
    EXPECT_EQ(UnzipTest(zip, &output), 0) << output;
    TempDir out;
    ASSERT_EQ(PythonCheck(zip, out.Path(), &output), 0) << output;
    EXPECT_TRUE(ReadTree(out.Path()) == expected) << output;
}

TEST(ArchiveWriter, WritesEveryHeaderFieldAsSpecified) {
    TempDir dir;
    const fs::path m = dir.Path() / "M";
    const std::string content = [] {
        std::string text;
        for (int i = 0; i < 40; ++i)
            text +=
                "2023-05-17 13:45:31 Exposer status ok, plate " + std::to_string(i % 7) + "\r\n";
        return text;
    }();
    WriteFile(m / "Logs" / "a.log", content);
    SetLocalTime(m / "Logs" / "a.log", 2023, 5, 17, 13, 45, 31);
    WriteFile(m / "Empty" / ".e", "");
    SetLocalTime(m / "Empty" / ".e", 1999, 12, 31, 23, 59, 58);
    fs::permissions(m / "Empty" / ".e",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    SetLocalTime(m / "Logs", 2022, 1, 2, 3, 4, 6);
    SetLocalTime(m / "Empty", 2021, 2, 3, 4, 5, 7);
    ExpectDotFirst(m / "Logs");
    ExpectDotFirst(m / "Empty");

    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    writer.ArchiveAddFolder(S(m / "Logs"), S(m) + "/", "*", false);
    writer.ArchiveAddFolder(S(m / "Empty"), S(m) + "/", "*", false);
    ASSERT_TRUE(writer.ArchiveClose());

    // The expected file, field by field.
    std::string expected;
    auto u16 = [&](unsigned v) {
        expected += static_cast<char>(v & 0xFF);
        expected += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    struct Record {
        std::string name;
        unsigned method, time, date;
        std::uint32_t crc;
        std::string data;
        std::uint32_t size, attributes, offset;
    };
    // Any encoder may make the deflate bytes: they are taken from the archive
    // and must inflate to the file.
    const auto written = ReadArchive(zip);
    const ZipEntry* logEntry = Find(written, "Logs/a.log");
    ASSERT_TRUE(logEntry);
    ASSERT_EQ(Inflate(*logEntry), content);
    ASSERT_LT(logEntry->data.size(), content.size());
    const std::string deflated = logEntry->data;
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    std::vector<Record> records = {
        {"Logs/", 0, DosTime(3, 4, 6), DosDate(2022, 1, 2), 0, "", 0, 0x10, 0},
        {"Logs/a.log", 8, DosTime(13, 45, 31), DosDate(2023, 5, 17), crc, deflated,
         static_cast<std::uint32_t>(content.size()), 0x20, 0},
        {"Empty/", 0, DosTime(4, 5, 7), DosDate(2021, 2, 3), 0, "", 0, 0x10, 0},
        {"Empty/.e", 0, DosTime(23, 59, 58), DosDate(1999, 12, 31), 0, "", 0, 0x20 | 0x02 | 0x01,
         0},
    };
    for (Record& r : records) {
        r.offset = static_cast<std::uint32_t>(expected.size());
        u32(0x04034B50);
        u16(20);       // version needed
        u16(0);        // flags
        u16(r.method); // deflate for data, stored for directories and empty files
        u16(r.time);
        u16(r.date);
        u32(r.crc);
        u32(static_cast<std::uint32_t>(r.data.size()));
        u32(r.size);
        u16(static_cast<unsigned>(r.name.size()));
        u16(0); // extra field length
        expected += r.name + r.data;
    }
    const std::uint32_t cdOffset = static_cast<std::uint32_t>(expected.size());
    for (const Record& r : records) {
        u32(0x02014B50);
        u16(20); // made by: 2.0, MS-DOS attributes
        u16(20);
        u16(0);
        u16(r.method);
        u16(r.time);
        u16(r.date);
        u32(r.crc);
        u32(static_cast<std::uint32_t>(r.data.size()));
        u32(r.size);
        u16(static_cast<unsigned>(r.name.size()));
        u16(0); // extra
        u16(0); // comment
        u16(0); // disk
        u16(0); // internal attributes
        u32(r.attributes);
        u32(r.offset);
        expected += r.name;
    }
    const std::uint32_t cdSize = static_cast<std::uint32_t>(expected.size()) - cdOffset;
    u32(0x06054B50);
    u16(0);
    u16(0);
    u16(4);
    u16(4);
    u32(cdSize);
    u32(cdOffset);
    u16(0);

    const std::string actual = ReadFile(zip);
    ASSERT_EQ(actual.size(), expected.size());
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin());
    EXPECT_TRUE(diff.first == actual.end())
        << "first difference at offset " << (diff.first - actual.begin());
    ExpectReadersAgree(zip, Tree{{{"Logs/a.log", content}, {"Empty/.e", ""}}, {"Logs/", "Empty/"}});
}

TEST(ArchiveWriter, AnArchiveWithoutEntriesIsTheEndRecordAlone) {
    TempDir dir;
    WriteFile(dir.Path() / "plain.txt", "not a folder");
    const fs::path zip = dir.Path() / "empty.zip";
    WriteFile(zip, std::string(1000, 'x')); // an older file of that name is replaced
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    // Neither a missing folder nor a file given as a folder is an error.
    writer.ArchiveAddFolder(S(dir.Path() / "missing"), S(dir.Path()) + "/", "*", true);
    writer.ArchiveAddFolder(S(dir.Path() / "plain.txt"), S(dir.Path()) + "/", "*", true);
    ASSERT_TRUE(writer.ArchiveClose());
    EXPECT_EQ(ReadFile(zip), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ArchiveWriter, WalksInListingOrderWithAndWithoutSubfolders) {
    TempDir dir;
    const fs::path logs = dir.Path() / "M" / "Logs";
    WriteFile(logs / "a.log", "alpha\r\n");
    WriteFile(logs / "Sub" / "b.log", "beta\r\n");
    SetLocalTime(logs / "Sub", 2020, 6, 7, 8, 9, 10);
    SetLocalTime(logs, 2020, 1, 1, 1, 1, 2);
    ExpectDotFirst(logs);
    ExpectDotFirst(logs / "Sub");
    const auto order = ListingOrder(logs);
    const bool fileFirst = std::find(order.begin(), order.end(), "a.log") <
                           std::find(order.begin(), order.end(), "Sub");

    for (const bool withSubFolders : {true, false}) {
        SCOPED_TRACE(withSubFolders ? "with subfolders" : "without subfolders");
        const fs::path zip = dir.Path() / "out.zip";
        ArchiveWriter writer;
        writer.ArchiveCreate(S(zip));
        writer.ArchiveAddFolder(S(logs), RootOf(logs), "*.*", withSubFolders);
        ASSERT_TRUE(writer.ArchiveClose());

        std::vector<std::string> sub = {"Logs/Sub/"};
        if (withSubFolders)
            sub.push_back("Logs/Sub/b.log");
        std::vector<std::string> expected = {"Logs/"};
        if (fileFirst)
            expected.push_back("Logs/a.log");
        expected.insert(expected.end(), sub.begin(), sub.end());
        if (!fileFirst)
            expected.push_back("Logs/a.log");
        const auto entries = ReadArchive(zip);
        EXPECT_EQ(Names(entries), expected);
        // Folders met while walking carry their own time.
        ASSERT_NE(Find(entries, "Logs/Sub/"), nullptr);
        EXPECT_EQ(Find(entries, "Logs/Sub/")->date, DosDate(2020, 6, 7));
        EXPECT_EQ(Find(entries, "Logs/Sub/")->time, DosTime(8, 9, 10));
        EXPECT_EQ(Find(entries, "Logs/")->time, DosTime(1, 1, 2));

        Tree tree{{{"Logs/a.log", "alpha\r\n"}}, {"Logs/", "Logs/Sub/"}};
        if (withSubFolders)
            tree.files["Logs/Sub/b.log"] = "beta\r\n";
        ExpectReadersAgree(zip, tree);
    }
}

TEST(ArchiveWriter, AFileAddedAgainMovesToTheEndWithTheContentReadLast) {
    TempDir dir;
    const fs::path logs = dir.Path() / "M" / "Logs";
    for (const char* name : {"a.log", "b.txt", "c.log"})
        WriteFile(logs / name, std::string("first ") + name + "\r\n" + LogText(3000, 1));
    ExpectDotFirst(logs);

    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    writer.ArchiveAddFolder(S(logs), RootOf(logs), "*.log", true);
    WriteFile(logs / "a.log", "second a.log\r\n");
    writer.ArchiveAddFolder(S(logs), RootOf(logs), "*.*", true);
    ASSERT_TRUE(writer.ArchiveClose());

    std::vector<std::string> expected = {"Logs/"};
    for (const auto& name : ListingOrder(logs))
        if (name != "." && name != "..")
            expected.push_back("Logs/" + name);
    const auto entries = ReadArchive(zip); // also proves the replaced records left no gap
    EXPECT_EQ(Names(entries), expected);
    ASSERT_NE(Find(entries, "Logs/a.log"), nullptr);
    EXPECT_EQ(Inflate(*Find(entries, "Logs/a.log")), "second a.log\r\n");
    ExpectReadersAgree(zip, ReadTree(dir.Path() / "M"));
}

TEST(ArchiveWriter, SameNamedFoldersUnderDifferentParentsShareTheirNames) {
    TempDir dir;
    WriteFile(dir.Path() / "P1" / "Logs" / "x.log", "from P1");
    WriteFile(dir.Path() / "P1" / "Logs" / "only1.log", "only in P1");
    WriteFile(dir.Path() / "P2" / "Logs" / "x.log", "from P2");
    WriteFile(dir.Path() / "P3" / "LOGS" / "X.LOG", "from P3");

    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    for (const char* parent : {"P1", "P2"})
        writer.ArchiveAddFolder(S(dir.Path() / parent / "Logs"), S(dir.Path() / parent) + "/", "*",
                                true);
    auto entries = [&] {
        EXPECT_TRUE(writer.ArchiveClose());
        return ReadArchive(zip);
    }();
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"Logs/", "Logs/only1.log", "Logs/x.log"}));
    EXPECT_EQ(Inflate(*Find(entries, "Logs/x.log")), "from P2");
    ExpectReadersAgree(
        zip, Tree{{{"Logs/x.log", "from P2"}, {"Logs/only1.log", "only in P1"}}, {"Logs/"}});

    // Names that differ only in case are two names on a POSIX file system,
    // so both folders keep their files.
    writer.ArchiveCreate(S(zip));
    for (const char* parent : {"P1", "P3"}) {
        const fs::path folder =
            dir.Path() / parent / (parent == std::string("P3") ? "LOGS" : "Logs");
        writer.ArchiveAddFolder(S(folder), S(dir.Path() / parent) + "/", "*", true);
    }
    ASSERT_TRUE(writer.ArchiveClose());
    entries = ReadArchive(zip);
    auto names = Names(entries);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LOGS/", "LOGS/X.LOG", "Logs/", "Logs/only1.log",
                                               "Logs/x.log"}));
}

// Packs a folder with its subfolders, named from the folder itself on.
bool PackTree(const fs::path& zip, const fs::path& folder) {
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    writer.ArchiveAddFolder(S(folder), RootOf(folder), "*", true);
    return writer.ArchiveClose();
}

// POSIX file systems tell Report.log from report.log; an archive that folded
// them into one entry would lose one of the two files.
TEST(ArchiveWriter, FilesThatDifferOnlyInCaseAreBothKept) {
    TempDir dir;
    const fs::path logs = dir.Path() / "M" / "Logs";
    WriteFile(logs / "Report.log", "upper");
    WriteFile(logs / "report.log", "lower");
    WriteFile(logs / "Sub" / "a.log", "sub");
    WriteFile(logs / "SUB" / "a.log", "SUB");
    const fs::path zip = dir.Path() / "out.zip";
    ASSERT_TRUE(PackTree(zip, logs));
    ExpectReadersAgree(zip, ReadTree(dir.Path() / "M"));
    EXPECT_EQ(ReadArchive(zip).size(), 7u);
}

// A POSIX file system hands out names as UTF-8 bytes: readers show them
// right only when the language encoding flag says so; ASCII names stay
// unmarked, and bytes that are no UTF-8 are not claimed to be.
TEST(ArchiveWriter, NonAsciiNamesAreMarkedAsUtf8) {
    TempDir dir;
    const fs::path root = dir.Path() / "M";
    const fs::path logs = root / "Logs";
    WriteFile(logs / "Prüfung.log", "ü");
    WriteFile(logs / "日本.txt", "jp");
    WriteFile(logs / "plain.log", "ascii");
    WriteFile(logs / "Ärger" / "x.log", "x");
    const fs::path zip = dir.Path() / "out.zip";
    ASSERT_TRUE(PackTree(zip, logs));
    for (const ZipEntry& e : ReadArchive(zip))
        EXPECT_EQ(e.flags, e.name == "Logs/" || e.name == "Logs/plain.log" ? 0 : 0x0800) << e.name;
    ExpectReadersAgree(zip, ReadTree(root));

    const fs::path latin1 = dir.Path() / "L" / "Pr\xFC.log";
    WriteFile(latin1, "latin-1 name");
    ASSERT_TRUE(PackTree(zip, latin1.parent_path()));
    const auto entries = ReadArchive(zip);
    ASSERT_EQ(Names(entries), (std::vector<std::string>{"L/", "L/Pr\xFC.log"}));
    EXPECT_EQ(entries[1].flags, 0);
}

// Linked folders are walked as folders; a link back to an ancestor gets its
// directory entry but is not walked again.
TEST(ArchiveWriter, LinkedFoldersAreWalkedAndLoopsAreNot) {
    TempDir dir;
    const fs::path logs = dir.Path() / "M" / "Logs";
    WriteFile(logs / "a.log", "a");
    WriteFile(logs / "Sub" / "b.log", "b");
    WriteFile(dir.Path() / "Elsewhere" / "c.log", "c");
    fs::create_directory_symlink("..", logs / "Sub" / "up");
    fs::create_directory_symlink(dir.Path() / "Elsewhere", logs / "Linked");
    fs::create_directory_symlink(dir.Path() / "M", logs / "Linked" / "top");
    const fs::path zip = dir.Path() / "out.zip";
    ASSERT_TRUE(PackTree(zip, logs));
    auto names = Names(ReadArchive(zip));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Logs/", "Logs/Linked/", "Logs/Linked/c.log",
                                        "Logs/Linked/top/", "Logs/Linked/top/Logs/", "Logs/Sub/",
                                        "Logs/Sub/b.log", "Logs/Sub/up/", "Logs/a.log"}));
    std::string output;
    EXPECT_EQ(UnzipTest(zip, &output), 0) << output;
}

// A folder that the walk has left is no longer an ancestor: reached again by
// a second link, it is packed again under the second name.
TEST(ArchiveWriter, AFolderReachedByTwoLinksIsPackedUnderBothNames) {
    TempDir dir;
    const fs::path logs = dir.Path() / "M" / "Logs";
    WriteFile(dir.Path() / "Shared" / "s.log", "shared");
    WriteFile(dir.Path() / "Shared" / "Deeper" / "d.log", "deeper");
    fs::create_directories(logs);
    fs::create_directory_symlink(dir.Path() / "Shared", logs / "One");
    fs::create_directory_symlink(dir.Path() / "Shared", logs / "Two");
    const fs::path zip = dir.Path() / "out.zip";
    ASSERT_TRUE(PackTree(zip, logs));
    auto names = Names(ReadArchive(zip));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Logs/", "Logs/One/", "Logs/One/Deeper/",
                                               "Logs/One/Deeper/d.log", "Logs/One/s.log",
                                               "Logs/Two/", "Logs/Two/Deeper/",
                                               "Logs/Two/Deeper/d.log", "Logs/Two/s.log"}));
}

// An excluded folder is neither walked nor named, whichever way the walk
// reaches it: as a subfolder, through a link, or as the folder added; nor is
// a link to one of its files packed.
TEST(ArchiveWriter, AnExcludedFolderIsNeverPacked) {
    TempDir dir;
    const fs::path machine = dir.Path() / "Machine";
    WriteFile(machine / "Logs" / "a.log", "a");
    WriteFile(machine / "Data" / "emailClient.eIni", "settings");
    WriteFile(machine / "Data" / "Sub" / "x.log", "x");
    fs::create_directory_symlink(machine / "Data", machine / "Logs" / "ToData");
    fs::create_symlink(machine / "Data" / "emailClient.eIni", machine / "Logs" / "settings.ini");

    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    writer.ExcludeFolder(S(machine / "Logs" / "ToData")); // any path to it will do
    writer.ExcludeFolder(S(dir.Path() / "does-not-exist"));
    writer.ArchiveCreate(S(zip));
    EXPECT_FALSE(writer.ExcludedFolderMet());
    writer.ArchiveAddFolder(S(machine), S(dir.Path()) + "/", "*", true);
    writer.ArchiveAddFolder(S(machine / "Data"), S(dir.Path()) + "/", "*", true);
    writer.ArchiveAddFolder(S(machine / "Data") + "/", S(machine / "Data") + "/", "*", true);
    EXPECT_TRUE(writer.ExcludedFolderMet());
    ASSERT_TRUE(writer.ArchiveClose());
    auto names = Names(ReadArchive(zip));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Machine/", "Machine/Logs/", "Machine/Logs/a.log"}));

    writer.ArchiveCreate(S(zip));
    EXPECT_FALSE(writer.ExcludedFolderMet()); // counted per archive
    writer.ArchiveAddFolder(S(machine / "Logs"), S(dir.Path()) + "/", "*", false);
    EXPECT_TRUE(writer.ExcludedFolderMet()); // its link is not walked, nor named
    ASSERT_TRUE(writer.ArchiveClose());
    EXPECT_EQ(Names(ReadArchive(zip)),
              (std::vector<std::string>{"Machine/", "Machine/Logs/", "Machine/Logs/a.log"}));
}

TEST(ArchiveWriter, AFolderWithTrailingSeparatorIsItsOwnRoot) {
    TempDir dir;
    const fs::path logs = dir.Path() / "M" / "Logs";
    WriteFile(logs / "a.log", "alpha");
    WriteFile(logs / "Sub" / "b.log", "beta");
    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    writer.ArchiveAddFolder(S(logs) + "/", S(logs) + "/", "*", true);
    ASSERT_TRUE(writer.ArchiveClose());
    auto names = Names(ReadArchive(zip));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Sub/", "Sub/b.log", "a.log"}));
    ExpectReadersAgree(zip, ReadTree(logs));
}

TEST(ArchiveWriter, EntryNamesAreRelativeToTheRoot) {
    struct Case {
        const char* path;
        const char* root;
        const char* name;
    };
    const Case cases[] = {
        {"/m/Logs/a.log", "/m/", "Logs/a.log"},
        {"/m/Logs/a.log", "/M/", "m/Logs/a.log"}, // the root is compared as POSIX names are
        {"/m/Logs/a.log", "/m", "Logs/a.log"},
        {"/m/Logs/", "/m/Logs/", ""},
        {"/m/Logs//", "/m/Logs/", ""},
        {"/other/Logs/a.log", "/m/", "other/Logs/a.log"}, // outside the root: whole, no leading "/"
        {"/m/x:/y/a.log", "/m/", "y/a.log"},              // a drive goes
        {"//server/share/dir/a.log", "/m/", "dir/a.log"}, // a server and share go
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArchiveEntryName(c.path, c.root), c.name) << c.path << " in " << c.root;
}

TEST(ArchiveWriter, AnInvalidMaskFailsAtTheFirstFileOnly) {
    TempDir dir;
    const fs::path tree = dir.Path() / "M" / "Tree";
    fs::create_directories(tree / "NoFiles");
    WriteFile(dir.Path() / "M" / "Logs" / "a.log", "alpha");
    ExpectDotFirst(dir.Path() / "M" / "Logs");

    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    // A walk that meets no file never tries the mask.
    EXPECT_NO_THROW(writer.ArchiveAddFolder(S(tree), RootOf(tree), "*.[lo", true));
    try {
        writer.ArchiveAddFolder(S(dir.Path() / "M" / "Logs"), RootOf(tree), "*.[lo", true);
        ADD_FAILURE() << "no error for an invalid mask";
    } catch (const ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("\"*.[lo\""), std::string::npos) << e.what();
    }
    ASSERT_TRUE(writer.ArchiveClose());
    EXPECT_EQ(Names(ReadArchive(zip)),
              (std::vector<std::string>{"Tree/", "Tree/NoFiles/", "Logs/"}));
    ExpectReadersAgree(zip, Tree{{}, {"Tree/", "Tree/NoFiles/", "Logs/"}});
}

// Files left out by a writer, as its skip handler tells them.
struct LeftOut {
    std::vector<std::string> paths;
    std::vector<std::string> messages;
    void Attach(ArchiveWriter& writer) {
        writer.SetSkipHandler([this](const std::string& path, const std::string& message) {
            paths.push_back(path);
            messages.push_back(message);
        });
    }
};

// Entries that a walk of folder (without subfolders, mask "*") adds when the
// names in skip are left out.
std::vector<std::string> EntriesWithout(const fs::path& folder,
                                        const std::set<std::string>& skip) {
    std::vector<std::string> names = {folder.filename().string() + "/"};
    for (const auto& name : ListingOrder(folder))
        if (name != "." && name != ".." && !skip.count(name))
            names.push_back(folder.filename().string() + "/" + name);
    return names;
}

// A file that cannot be read, or that the format cannot hold, is left out
// with its reason; the files after it in the folder and the folders added
// after it are still packed, each with its content.
TEST(ArchiveWriter, AFileThatCannotBeAddedIsLeftOutAndTheWalkGoesOn) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"unreadable", // opens like a file, fails on the first read
         [](const fs::path& file) { fs::create_symlink("/proc/self/mem", file); }, ": "},
        {"0xFFFFFFFF bytes", // sparse: no disk used
         [](const fs::path& file) {
             WriteFile(file, "");
             fs::resize_file(file, 0xFFFFFFFFu);
         },
         "too large for a ZIP archive"},
        {"4 GiB",
         [](const fs::path& file) {
             WriteFile(file, "");
             fs::resize_file(file, std::uintmax_t{4} << 30);
         },
         "too large for a ZIP archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path logs = dir.Path() / "Logs";
        for (int i = 0; i < 12; ++i)
            WriteFile(logs / ("f" + std::to_string(i) + ".log"), LogText(2000 + i * 700, i));
        c.make(logs / "bad.log");
        WriteFile(dir.Path() / "Second" / "s.log", "second folder");
        ExpectDotFirst(logs);

        const fs::path zip = dir.Path() / "out.zip";
        ArchiveWriter writer;
        LeftOut leftOut;
        leftOut.Attach(writer);
        writer.ArchiveCreate(S(zip));
        EXPECT_NO_THROW(writer.ArchiveAddFolder(S(logs), RootOf(logs), "*", false));
        EXPECT_NO_THROW(writer.ArchiveAddFolder(S(dir.Path() / "Second"), RootOf(logs), "*", false));
        ASSERT_TRUE(writer.ArchiveClose());
        ASSERT_EQ(leftOut.paths, std::vector<std::string>{S(logs / "bad.log")});
        EXPECT_NE(leftOut.messages[0].find("\"" + S(logs / "bad.log") + "\"" + ""),
                  std::string::npos)
            << leftOut.messages[0];
        EXPECT_NE(leftOut.messages[0].find(c.reason), std::string::npos) << leftOut.messages[0];

        auto expected = EntriesWithout(logs, {"bad.log"});
        expected.push_back("Second/");
        expected.push_back("Second/s.log");
        const auto entries = ReadArchive(zip);
        EXPECT_EQ(Names(entries), expected);
        for (const auto& e : entries) {
            if (e.name.back() != '/') {
                EXPECT_EQ(Inflate(e), ReadFile(dir.Path() / e.name)) << e.name;
            }
        }
        std::string output;
        TempDir out;
        EXPECT_EQ(PythonCheck(zip, out.Path(), &output), 0) << output;
    }
}

TEST(ArchiveWriter, AFileThatCannotBeOpenedIsLeftOutWithTheSystemsReason) {
    TempDir dir;
    const fs::path logs = dir.Path() / "Logs";
    for (int i = 0; i < 8; ++i)
        WriteFile(logs / ("f" + std::to_string(i) + ".log"), LogText(1000, i));
    WriteFile(logs / "locked.log", "secret");
    fs::permissions(logs / "locked.log", fs::perms::none);
    const fs::path outDir = dir.Path() / "out";
    fs::create_directories(outDir);
    fs::permissions(dir.Path(), fs::perms::all);
    fs::permissions(outDir, fs::perms::all);
    ExpectDotFirst(logs);

    // Permissions do not hold root back: then the writer runs in a child that
    // has given up root.
    const fs::path zip = outDir / "out.zip";
    const fs::path message = outDir / "message.txt";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        int code = 1;
        ArchiveWriter writer;
        writer.SetSkipHandler([&](const std::string&, const std::string& text) {
            WriteFile(message, text);
            code = 0;
        });
        try {
            writer.ArchiveCreate(S(zip));
            writer.ArchiveAddFolder(S(logs), RootOf(logs), "*", false);
        } catch (const ArchiveError& e) {
            code = 4;
        }
        if (!writer.ArchiveClose())
            code = 2;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << "1: not left out, 2: close failed, 3: cannot drop root, 4: the addition ended";
    const std::string text = ReadFile(message);
    EXPECT_NE(text.find(S(logs / "locked.log")), std::string::npos) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    EXPECT_EQ(Names(ReadArchive(zip)), EntriesWithout(logs, {"locked.log"}));
    std::string output;
    TempDir extracted;
    EXPECT_EQ(PythonCheck(zip, extracted.Path(), &output), 0) << output;
}

// Caps the size of files this process writes, like a full disk would.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit cap = previous_;
        cap.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(ArchiveWriter, AWriteFailureHalfWayThroughAFileLeavesACompleteArchive) {
    TempDir dir;
    for (int i = 0; i < 3; ++i)
        WriteFile(dir.Path() / "Small" / ("s" + std::to_string(i) + ".log"), LogText(5000, i));
    WriteFile(dir.Path() / "Big" / "big.bin", RandomBytes(3 << 20, 9));

    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    writer.ArchiveCreate(S(zip));
    writer.ArchiveAddFolder(S(dir.Path() / "Small"), S(dir.Path()) + "/", "*", true);
    {
        FileSizeCap cap(1 << 20);
        try {
            writer.ArchiveAddFolder(S(dir.Path() / "Big"), S(dir.Path()) + "/", "*", true);
            ADD_FAILURE() << "no error while the archive cannot grow";
        } catch (const ArchiveError& e) {
            EXPECT_NE(std::string(e.what()).find(S(zip)), std::string::npos) << e.what();
        }
        std::string error;
        EXPECT_TRUE(writer.ArchiveClose(&error)) << error;
    }
    const auto entries = ReadArchive(zip);
    EXPECT_EQ(entries.size(), 5u); // Small/, its three files, Big/
    EXPECT_EQ(Find(entries, "Big/big.bin"), nullptr);
    Tree expected = ReadTree(dir.Path() / "Small");
    Tree unpacked;
    for (const auto& [name, content] : expected.files)
        unpacked.files["Small/" + name] = content;
    unpacked.folders = {"Small/", "Big/"};
    ExpectReadersAgree(zip, unpacked);
}

// A tree with what machine folders hold: nested logs, ini and html files,
// files without extension, empty and hidden files, a hidden folder, and files
// larger than one compression chunk.
Tree MakeMachineTree(const fs::path& root) {
    unsigned seed = 1;
    for (int folder = 0; folder < 6; ++folder) {
        const fs::path f =
            root / ("Line" + std::to_string(folder)) / (folder % 2 ? "Trace" : "Params");
        for (int i = 0; i < 25; ++i) {
            const char* ext[] = {".log", ".ini", ".txt", ".html", ""};
            const std::string name = "file" + std::to_string(i) + ext[i % 5];
            WriteFile(f / name, LogText(static_cast<std::size_t>(i) * 397 % 9000, seed++));
        }
        WriteFile(f / "empty.log", "");
        WriteFile(f / ".hidden.ini", "[Hidden]\r\nKey=1\r\n");
    }
    WriteFile(root / ".cache" / "state", "cached");
    WriteFile(root / "Line0" / "exposer.log",
              LogText((5 << 20) / 2 + 12345, 77)); // 2.5 MiB: three chunks
    WriteFile(root / "Line1" / "dump.bin",
              RandomBytes((3 << 20) / 2, 78));                     // incompressible, two chunks
    WriteFile(root / "Line2" / "exact.log", LogText(1 << 20, 79)); // exactly one chunk
    fs::create_directories(root / "Line3" / "EmptyFolder");
    return ReadTree(root);
}

TEST(ArchiveWriter, ArchivesAMachineTreeIdenticallyWithAnyNumberOfThreads) {
    TempDir dir;
    const fs::path machine = dir.Path() / "Machine";
    const Tree tree = MakeMachineTree(machine);

    std::string reference;
    for (const unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const fs::path zip = dir.Path() / ("out" + std::to_string(threads) + ".zip");
        ArchiveWriter writer(threads);
        writer.ArchiveCreate(S(zip));
        writer.ArchiveAddFolder(S(machine), S(machine) + "/", "*", true);
        ASSERT_TRUE(writer.ArchiveClose());
        const std::string bytes = ReadFile(zip);
        if (reference.empty()) {
            reference = bytes;
            const auto entries = ReadArchive(zip);
            EXPECT_EQ(entries.size(), tree.files.size() + tree.folders.size());
            for (const auto& e : entries) {
                if (e.name.back() != '/') {
                    EXPECT_EQ(Inflate(e), tree.files.at(e.name)) << e.name;
                }
            }
            ExpectReadersAgree(zip, tree);
        } else {
            EXPECT_TRUE(bytes == reference) << "archive bytes depend on the number of threads";
        }
    }
}

// Files up to kWholeFileLimit are compressed whole, larger ones in chunks
// ended by sync flushes (an empty stored block, 00 00 FF FF). Both paths,
// and the sizes where they meet, must give archives every reader takes.
TEST(ArchiveWriter, FilesOnBothSidesOfTheWholeFileLimitAreReadBack) {
    TempDir dir;
    const fs::path m = dir.Path() / "M";
    const std::size_t limit = kWholeFileLimit;
    struct Case {
        const char* name;
        std::string content;
        int chunked; // 1: must show a chunk boundary, 0: must not, -1: either
    } cases[] = {
        {"below.log", LogText(limit - 1, 1), 0},
        {"at.log", LogText(limit, 2), 0},
        {"above.log", LogText(limit + 1, 3), 1},
        {"random-at.bin", RandomBytes(limit, 4), -1},
        {"random-above.bin", RandomBytes(limit + 1, 5), -1},
        {"one.txt", "x", 0},
        {"empty.log", "", -1},
    };
    Tree tree;
    tree.folders.insert("M/");
    for (const Case& c : cases) {
        WriteFile(m / c.name, c.content);
        tree.files["M/" + std::string(c.name)] = c.content;
    }
    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer(2);
    writer.ArchiveCreate(S(zip));
    writer.ArchiveAddFolder(S(m), S(dir.Path()) + "/", "*", true);
    ASSERT_TRUE(writer.ArchiveClose());

    const auto entries = ReadArchive(zip);
    static const std::string syncFlush("\x00\x00\xFF\xFF", 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ZipEntry* e = Find(entries, "M/" + std::string(c.name));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->method, c.content.empty() ? 0 : 8);
        EXPECT_EQ(e->size, c.content.size());
        EXPECT_EQ(e->crc, static_cast<std::uint32_t>(crc32(
                              0, reinterpret_cast<const Bytef*>(c.content.data()),
                              static_cast<uInt>(c.content.size()))));
        EXPECT_EQ(Inflate(*e), c.content);
        if (c.chunked >= 0) {
            EXPECT_EQ(e->data.find(syncFlush) != std::string::npos, c.chunked == 1);
        }
    }
    ExpectReadersAgree(zip, tree);
}

// Readers take a size of 0xFFFFFFFF for "see the ZIP64 record", so the
// largest file an archive without one holds has 0xFFFFFFFE bytes (a larger one
// is left out as it is listed, before anything of it is read: see above); and
// 65535 is the largest entry count.
TEST(ArchiveWriter, EntriesBeyondTheFormatsLastAreLeftOutEachWithItsName) {
    TempDir dir;
    const fs::path many = dir.Path() / "a" / "b" / "many";
    fs::create_directories(many);
    for (int i = 0; i < 16384; ++i)
        std::ofstream(many / std::to_string(i));

    // One folder added under four roots gives four names per file: with the
    // six folder entries, 65542 entries are asked for, seven too many.
    const fs::path zip = dir.Path() / "out.zip";
    ArchiveWriter writer;
    LeftOut leftOut;
    leftOut.Attach(writer);
    writer.ArchiveCreate(S(zip));
    for (const fs::path& root : {dir.Path(), dir.Path() / "a", dir.Path() / "a" / "b", many})
        EXPECT_NO_THROW(writer.ArchiveAddFolder(S(many), S(root) + "/", "*", false));
    ASSERT_TRUE(writer.ArchiveClose());
    ASSERT_EQ(leftOut.messages.size(), 7u);
    for (std::size_t i = 0; i < leftOut.messages.size(); ++i) {
        EXPECT_NE(leftOut.messages[i].find("65535 entries"), std::string::npos)
            << leftOut.messages[i];
        EXPECT_NE(leftOut.messages[i].find("\"" + leftOut.paths[i] + "\""), std::string::npos)
            << leftOut.messages[i];
    }
    EXPECT_EQ(ReadArchive(zip).size(), 65535u);
    std::string output;
    EXPECT_EQ(UnzipTest(zip, &output), 0) << output;
}

TEST(ArchiveWriter, ReportsWhatCannotBeCreatedOrAdded) {
    TempDir dir;
    ArchiveWriter writer;
    EXPECT_THROW(writer.ArchiveAddFolder(S(dir.Path()), S(dir.Path()), "*", true), ArchiveError);

    const fs::path missing = dir.Path() / "no" / "such" / "out.zip";
    try {
        writer.ArchiveCreate(S(missing));
        ADD_FAILURE() << "created an archive in a missing folder";
    } catch (const ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find(S(missing)), std::string::npos) << e.what();
    }

    // A read-only archive of an earlier build is not replaced.
    const fs::path readOnly = dir.Path() / "old.zip";
    WriteFile(readOnly, "older archive");
    fs::permissions(readOnly, fs::perms::owner_read);
    EXPECT_THROW(writer.ArchiveCreate(S(readOnly)), ArchiveError);
    EXPECT_EQ(ReadFile(readOnly), "older archive");
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_TRUE(writer.ArchiveClose()); // nothing open: nothing to do
}

// Every core busy at normal priority while it lives: two spinning threads
// per core. Compression threads at background priority then get next to no
// processor time (on Linux the idle policy; Windows' background mode), and
// the more threads spin, the less.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned n = 0; n < 2 * cores; ++n)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A stop while compression threads that hardly run hold the pieces of a large
// file (at background priority on a busy machine one piece may take them
// minutes): the addition ends at once with the stop error, and the writer is
// closed and destroyed without waiting for them. The stop comes at each
// question in turn: during the walk, between the pieces of the file while
// earlier ones are being compressed, and while the writer waits for a piece.
// A stopped writer takes further additions, with new threads.
TEST(ArchiveWriter, AStopEndsTheAdditionWithoutWaitingForStarvedCompressionThreads) {
    TempDir dir;
    const fs::path machine = dir.Path() / "Machine";
    // Five pieces of random data: more than the writer hands out at once.
    const std::string noise = RandomBytes(kWholeFileLimit * 5 / 2, 31);
    WriteFile(machine / "noise.bin", noise);
    const fs::path later = dir.Path() / "Later";
    const std::string log = LogText(100000, 32);
    WriteFile(later / "run.log", log);
    // Generous: a starved thread may still hold a lock (the pool's, or the
    // kernel's for the memory) through a moment of its own, and on a busy
    // machine its moments come seconds apart; waiting for its piece takes
    // far longer (16 s and more measured on 2 busy cores).
    const auto prompt = std::chrono::seconds(8);
    for (int stopAt = 1; stopAt <= 8; ++stopAt) {
        SCOPED_TRACE("stopped at question " + std::to_string(stopAt));
        const fs::path zip = dir.Path() / ("out" + std::to_string(stopAt) + ".zip");
        std::optional<ArchiveWriter> writer(std::in_place, 1u, true);
        int asked = 0;
        std::chrono::steady_clock::time_point stopped;
        writer->SetStopCheck([&] {
            if (++asked == stopAt)
                stopped = std::chrono::steady_clock::now();
            return asked >= stopAt;
        });
        writer->ArchiveCreate(S(zip));
        {
            BusyCores busy;
            try {
                writer->ArchiveAddFolder(S(machine), RootOf(machine), "*", true);
                ADD_FAILURE() << "the addition was not stopped";
            } catch (const ArchiveError& e) {
                EXPECT_STREQ(e.what(), "The packing was stopped");
            }
            const auto thrown = std::chrono::steady_clock::now();
            EXPECT_LT(thrown - stopped, prompt);
            if (stopAt < 8) {
                writer.reset();
                EXPECT_LT(std::chrono::steady_clock::now() - thrown, prompt) << "destroyed";
            }
        }
        if (writer) {
            writer->SetStopCheck(nullptr);
            writer->ArchiveAddFolder(S(later), RootOf(later), "*", true);
            ASSERT_TRUE(writer->ArchiveClose());
            const auto entries = ReadArchive(zip);
            const ZipEntry* packed = Find(entries, "Later/run.log");
            ASSERT_NE(packed, nullptr);
            EXPECT_EQ(Inflate(*packed), log);
        }
    }
}

} // namespace
