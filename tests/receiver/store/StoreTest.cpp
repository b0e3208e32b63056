#include "receiver/store/Store.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <cctype>
#include <set>
#include <vector>

namespace {

TEST(Store, PathPartsAreReducedToHarmlessNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Druckerei Müller", "Druckerei_M__ller"},
        {"../../etc", "_._.._etc"},
        {".hidden", "_hidden"},
        {"...", "_.."},
        {"", "_"},
        {"a/b\\c:d", "a_b_c_d"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"com7", "_com7"},
        {"COM", "COM"},
        {"console", "console"},
        {std::string(100, 'x'), std::string(64, 'x')},
        {"S-1_2.3", "S-1_2.3"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(SafePathPart(in), out) << in;
}

// The folder's name back to the serial, for names without a digest.
std::string Unescaped(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
            out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

TEST(Store, EverySerialHasAFolderOfItsOwn) {
    // Ordinary serials keep the folder they always had.
    for (const std::string& serial : std::vector<std::string>{"SN-1", "S_2", "S1", "S-1_2.3", "a..b", "console",
                                                             std::string(64, 'x')})
        EXPECT_EQ(SerialFolderName(serial), SafePathPart(serial)) << serial;

    const std::vector<std::string> serials = {
        "", "S/2", "S_2", "S:2", "S 2", "S%2", "S%5F2", "S\\2", "S2", "S2 ", "..", ".", "...", ".hidden", "_hidden",
        "CON", "con", "_CON", "nul.txt", "COM1", "S\xc3\xbc", "S\xd0\xa1", std::string("S2\0zzz", 6), "S2\xff",
        std::string(64, 'y'), std::string(65, 'y'), std::string(66, 'y'), std::string(100, 'y') + "1",
        std::string(100, 'y') + "2", std::string(200, '/') + "a", std::string(200, '/') + "b", std::string(256, '\xff'),
    };
    std::set<std::string> names;
    for (const std::string& serial : serials) {
        const std::string name = SerialFolderName(serial);
        ASSERT_FALSE(name.empty()) << serial;
        EXPECT_TRUE(names.insert(name).second) << serial << " shares " << name;
        EXPECT_LE(name.size(), 64u) << serial;
        EXPECT_NE(name.front(), '.') << serial;
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-%"),
                  std::string::npos)
            << serial << ": " << name;
        // Up to its first escape, a name SafePathPart leaves alone: not
        // hidden, none that Windows reserves.
        const std::string head = name.substr(0, name.find('%'));
        if (!head.empty()) {
            EXPECT_EQ(SafePathPart(head), head) << serial << ": " << name;
        }
        if (name.find("%%") == std::string::npos) {
            EXPECT_EQ(name == "%" ? "" : Unescaped(name), serial) << name; // "%": the empty serial
        }
    }
    EXPECT_EQ(SerialFolderName("S/2"), "S%2F2");
    EXPECT_EQ(SerialFolderName(".hidden"), "%2Ehidden");
    EXPECT_EQ(SerialFolderName("CON"), "%43ON");
}

TEST(Store, FilesAppearWholeAndAreNeverReplaced) {
    test::TempDir dir;
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    ASSERT_TRUE(store.FileBytes("a/b/c.zip", "one", &error)) << error;
    EXPECT_EQ(dir.Read("store/a/b/c.zip"), "one");
    // The same bytes again: a run completing what a stopped one filed.
    EXPECT_TRUE(store.FileBytes("a/b/c.zip", "one", &error)) << error;
    // Other bytes under the same name: refused, the first stays.
    EXPECT_FALSE(store.FileBytes("a/b/c.zip", "two", &error));
    EXPECT_NE(error.find("already stored"), std::string::npos) << error;
    EXPECT_EQ(dir.Read("store/a/b/c.zip"), "one");
    EXPECT_FALSE(dir.Exists("store/a/b/c.zip.filing"));
}

// Another run's work files are its own for as long as it runs, however old;
// a run that ended (its lock free) leaves nothing the sweep keeps.
TEST(Store, TheSweepRemovesOnlyWhatNoLivingRunOwns) {
    test::TempDir dir;
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    ASSERT_TRUE(store.FileBytes("x/kept.zip", "z", &error)) << error;

    // A run at work beside this one, its files made long ago.
    auto other = std::make_unique<Store>(dir.Path("store"));
    ASSERT_TRUE(other->Prepare(&error)) << error;
    const std::string otherRun = std::filesystem::path(other->SpoolFolder()).filename().string();
    ASSERT_TRUE(other->Spool("abc.ezip", "e", &error)) << error;
    dir.Write("store/x/half.zip." + otherRun + ".filing", "half");
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    std::filesystem::last_write_time(other->SpoolFolder() + "/abc.ezip", longAgo);
    std::filesystem::last_write_time(dir.Path("store/x/half.zip." + otherRun + ".filing"), longAgo);

    // What a run killed a moment ago left: its lock, free, and its files.
    const std::string dead = "0123456789abcdef";
    dir.Write("store/.spool/" + dead + ".lock", "");
    dir.Write("store/.spool/" + dead + "/def.zip", "d");
    dir.Write("store/x/other.zip." + dead + ".filing", "half");
    // A work file of no run's naming: judged by its age.
    dir.Write("store/.spool/young.ezip", "y");

    EXPECT_EQ(store.Sweep(3600), 3);
    EXPECT_TRUE(dir.Exists("store/.spool/" + otherRun + "/abc.ezip"));
    EXPECT_TRUE(dir.Exists("store/x/half.zip." + otherRun + ".filing"));
    EXPECT_FALSE(dir.Exists("store/.spool/" + dead));
    EXPECT_FALSE(dir.Exists("store/.spool/" + dead + ".lock"));
    EXPECT_FALSE(dir.Exists("store/x/other.zip." + dead + ".filing"));
    EXPECT_TRUE(dir.Exists("store/.spool/young.ezip"));
    EXPECT_TRUE(dir.Exists("store/x/kept.zip"));

    EXPECT_EQ(store.Sweep(0), 1);
    EXPECT_FALSE(dir.Exists("store/.spool/young.ezip"));
    EXPECT_TRUE(dir.Exists("store/.spool/" + otherRun + "/abc.ezip"));

    // The other run ends with a work file not removed (as a crash would):
    // now nobody owns it.
    other.reset();
    EXPECT_EQ(store.Sweep(3600), 2);
    EXPECT_FALSE(dir.Exists("store/.spool/" + otherRun));
    EXPECT_FALSE(dir.Exists("store/x/half.zip." + otherRun + ".filing"));
    EXPECT_TRUE(dir.Exists("store/x/kept.zip"));
    // This run's own folder and lock stay while it lives, and go with it.
    EXPECT_TRUE(dir.Exists("store/.spool/" + std::filesystem::path(store.SpoolFolder()).filename().string() + ".lock"));
}

// Links planted in the store (by anyone who can write to it) take nothing
// out of it: each is refused with its name, nothing is written outside, and
// a link at an archive's name is not taken for the archive.
TEST(Store, LinksPlantedInTheStoreAreRefusedByName) {
    struct Case {
        const char* name;
        std::string link;     // below the store, pointing at the outside folder
        std::string relative; // what is filed
    };
    const Case cases[] = {
        {"customer folder", "Cust", "Cust/S1/2026-12-17/a.zip"},
        {"serial folder", "Cust/S1", "Cust/S1/2026-12-17/a.zip"},
        {"day folder", "Cust/S1/2026-12-17", "Cust/S1/2026-12-17/a.zip"},
        {"rejected day folder", "rejected/2026-12-17", "rejected/2026-12-17/m.eml"},
        {"archive name", "Cust/S1/2026-12-17/a.zip", "Cust/S1/2026-12-17/a.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string outside = dir.Path("outside");
        std::filesystem::create_directories(outside);
        // At an archive's name the link points at a file with the very bytes filed.
        const bool atFile = std::string(c.name) == "archive name";
        const std::string target = atFile ? dir.Write("outside/same.zip", "bytes") : outside;
        Store store(dir.Path("store"));
        std::string error;
        ASSERT_TRUE(store.Prepare(&error)) << error;
        std::filesystem::create_directories(std::filesystem::path(dir.Path("store/" + c.link)).parent_path());
        std::filesystem::create_symlink(target, dir.Path("store/" + c.link));

        EXPECT_FALSE(store.FileBytes(c.relative, "bytes", &error));
        EXPECT_NE(error.find(dir.Path("store/" + c.link) + " is a symbolic link"), std::string::npos) << error;
        std::size_t outsideFiles = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside))
            outsideFiles += entry.is_regular_file();
        EXPECT_EQ(outsideFiles, atFile ? 1u : 0u);
        if (atFile) {
            EXPECT_EQ(dir.Read("outside/same.zip"), "bytes");
        }
        // No temporary left beside the link either.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path("store")))
            EXPECT_FALSE(entry.path().string().ends_with(".filing")) << entry.path();
    }

    // The spool itself a link: the run does not start.
    test::TempDir dir;
    std::filesystem::create_directories(dir.Path("store"));
    std::filesystem::create_directories(dir.Path("outside"));
    std::filesystem::create_symlink(dir.Path("outside"), dir.Path("store/.spool"));
    Store store(dir.Path("store"));
    std::string error;
    EXPECT_FALSE(store.Prepare(&error));
    EXPECT_NE(error.find("store/.spool is a symbolic link"), std::string::npos) << error;
    EXPECT_FALSE(store.Spool("a.ezip", "e", &error));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path("outside")));
}

} // namespace
