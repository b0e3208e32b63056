#include "receiver/store/Store.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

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
