#include "receiver/store/Store.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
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

TEST(Store, TheSweepRemovesWorkFilesNobodyOwns) {
    test::TempDir dir;
    Store store(dir.Path("store"));
    std::string error;
    ASSERT_TRUE(store.Prepare(&error)) << error;
    ASSERT_TRUE(store.FileBytes("x/kept.zip", "z", &error)) << error;
    dir.Write("store/x/half.zip.filing", "half");
    ASSERT_TRUE(store.Spool("abc.ezip", "e", &error)) << error;
    EXPECT_EQ(store.Sweep(), 2);
    EXPECT_FALSE(dir.Exists("store/x/half.zip.filing"));
    EXPECT_FALSE(dir.Exists("store/.spool/abc.ezip"));
    EXPECT_TRUE(dir.Exists("store/x/kept.zip"));
}

} // namespace
