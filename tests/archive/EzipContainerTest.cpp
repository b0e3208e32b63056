#include "archive/EzipContainer.h"
#include "ArchiveTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace archive_test;

std::string Bytes(std::size_t size) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return b;
}

TEST(EzipContainer, InsertsTheFirstByteAfterEveryBlockButTheLast) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> insertAfter; // archive positions followed by an inserted byte
    };
    const Case cases[] = {
        {0, {}},      {22, {}},     {100, {}},         {101, {}},
        {102, {100}}, {202, {100}}, {203, {100, 201}}, {304, {100, 201, 302}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE("archive of " + std::to_string(c.size) + " bytes");
        const std::string archive = Bytes(c.size);
        std::string expected;
        std::size_t next = 0;
        for (std::size_t i = 0; i < c.size; ++i) {
            expected += archive[i];
            if (next < c.insertAfter.size() && c.insertAfter[next] == i) {
                expected += archive[i - 100]; // the first byte of the block just ended
                ++next;
            }
        }
        WriteFile(dir.Path() / "a.zip", archive);
        std::string error;
        ASSERT_EQ(EncodeEzipFile((dir.Path() / "a.zip").string(), (dir.Path() / "a.ezip").string(),
                                 &error),
                  0)
            << error;
        EXPECT_EQ(ReadFile(dir.Path() / "a.ezip"), expected);
        ASSERT_EQ(DecodeEzipFile((dir.Path() / "a.ezip").string(),
                                 (dir.Path() / "back.zip").string(), &error),
                  0)
            << error;
        EXPECT_EQ(ReadFile(dir.Path() / "back.zip"), archive);
    }
}

TEST(EzipContainer, RoundTripsALargeFileAcrossBufferBoundaries) {
    TempDir dir;
    // Sizes near multiples of the internal buffers as well as an odd one.
    for (const std::size_t size :
         {std::size_t{101} * 10240, std::size_t{101} * 10240 + 1, std::size_t{102} * 10240 + 1,
          std::size_t{5} * 1024 * 1024 + 37}) {
        SCOPED_TRACE(size);
        const std::string archive = RandomBytes(size, static_cast<unsigned>(size));
        WriteFile(dir.Path() / "big.zip", archive);
        ASSERT_EQ(
            EncodeEzipFile((dir.Path() / "big.zip").string(), (dir.Path() / "big.ezip").string()),
            0);
        const std::string container = ReadFile(dir.Path() / "big.ezip");
        const std::size_t blocks = (size + 100) / 101;
        ASSERT_EQ(container.size(), size + blocks - 1);
        for (std::size_t block = 0; block + 1 < blocks; ++block)
            ASSERT_EQ(container[block * 102 + 101], archive[block * 101]) << "block " << block;
        ASSERT_EQ(
            DecodeEzipFile((dir.Path() / "big.ezip").string(), (dir.Path() / "back.zip").string()),
            0);
        EXPECT_TRUE(ReadFile(dir.Path() / "back.zip") == archive);
    }
}

TEST(EzipContainer, DecodingDropsEveryHundredAndSecondByteUnchecked) {
    TempDir dir;
    const std::string container = Bytes(102);
    WriteFile(dir.Path() / "odd.ezip", container);
    ASSERT_EQ(DecodeEzipFile((dir.Path() / "odd.ezip").string(), (dir.Path() / "odd.zip").string()),
              0);
    EXPECT_EQ(ReadFile(dir.Path() / "odd.zip"), container.substr(0, 101));
}

TEST(EzipContainer, FailuresGiveNonZeroAndLeaveAReadOnlyTargetAlone) {
    TempDir dir;
    const auto source = dir.Path() / "a.zip";
    const auto target = dir.Path() / "a.ezip";
    WriteFile(source, Bytes(500));

    // A read-only target cannot be replaced.
    WriteFile(target, "old container");
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string error;
    EXPECT_NE(EncodeEzipFile(source.string(), target.string(), &error), 0);
    EXPECT_NE(error.find(target.string()), std::string::npos) << error;
    EXPECT_EQ(ReadFile(target), "old container");
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);

    // A missing source fails after the old target is already gone.
    EXPECT_NE(EncodeEzipFile((dir.Path() / "missing.zip").string(), target.string(), &error), 0);
    EXPECT_NE(error.find("missing.zip"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(target));

    // A target in a folder that does not exist cannot be created.
    EXPECT_NE(
        DecodeEzipFile(source.string(), (dir.Path() / "no" / "such" / "x.zip").string(), &error),
        0);
}

} // namespace
