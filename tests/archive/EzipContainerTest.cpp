/*
 * Encodes ZIP archives into containers, decodes them again and checks the bytes, the error texts
 * and the files left behind. A container repeats the first byte of a 101-byte block after that
 * block, except after the last one, so offsets advance by 101 in the archive and by 102 in the
 * container. ZipLike and ZipOfSize build the input in memory, and a TempDir holds the files passed
 * to the calls. The refusal test gives damaged containers to the decoder and the check and
 * compares their messages.
 */
#include "archive/EzipContainer.h"
#include "ArchiveTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace archive_test;

// The step of 7 shares no factor with 256, so bytes less than 256 positions apart differ, and a
// copy taken from the wrong place in a block is noticed. Byte 0 is 3, byte 101 is (707 + 3) & 0xFF
// = 198.
std::string Bytes(std::size_t size) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return b;
}

// size bytes that read as a ZIP archive: data, then an end record whose
// (empty) central directory ends where the record begins.
std::string ZipLike(std::string data) {
    const std::uint32_t at = static_cast<std::uint32_t>(data.size());
    std::string end = {'P', 'K', 5, 6};
    end.append(8, '\0'); // disks and entry counts
    end.append(4, '\0'); // size of the central directory
    for (int i = 0; i < 4; ++i)
        end += static_cast<char>((at >> (8 * i)) & 0xFF);
    end.append(2, '\0'); // comment length
    return data + end;
}

// The end record alone takes 4 + 8 + 4 + 4 + 2 = 22 bytes. A smaller size gives an empty string,
// as size - 22 would wrap around.
std::string ZipOfSize(std::size_t size) {
    return size < 22 ? std::string() : ZipLike(Bytes(size - 22));
}

// The sizes lie on both sides of a block end. An archive of 101 bytes is a single block, which is
// also the last, so nothing is inserted; byte 102 opens a second block and the first one gets its
// copy. The same step recurs from 202 to 203.
TEST(EzipContainer, InsertsTheFirstByteAfterEveryBlockButTheLast) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> insertAfter; // archive positions followed by an inserted byte
    };
    const Case cases[] = {
        {22, {}},     {100, {}},    {101, {}},         {102, {100}},
        {202, {100}}, {203, {100, 201}}, {304, {100, 201, 302}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE("archive of " + std::to_string(c.size) + " bytes");
        const std::string archive = ZipOfSize(c.size);
        std::string expected;
        std::size_t next = 0;
        // Builds the expected container byte by byte, with next pointing at the coming insertion.
        // The positions in insertAfter must rise, since one that was passed over would block those
        // behind it.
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
        const std::string archive = ZipLike(RandomBytes(size - 22, static_cast<unsigned>(size)));
        WriteFile(dir.Path() / "big.zip", archive);
        ASSERT_EQ(
            EncodeEzipFile((dir.Path() / "big.zip").string(), (dir.Path() / "big.ezip").string()),
            0);
        const std::string container = ReadFile(dir.Path() / "big.ezip");
        // Rounds up, so a started block counts: 1034240 bytes make 10240 blocks, one byte more
        // makes 10241. The last block has no copy, hence the - 1 in the size and the loop bound
        // that stops before it.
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

// A container comes from outside: what the encoder cannot have made is
// refused with its reason, by the decoder and by the check alike, and the
// decoder leaves no output.
TEST(EzipContainer, DecodingRefusesWhatIsNotAContainerOfAnArchive) {
    TempDir dir;
    const std::string archive = ZipLike(RandomBytes(5000, 5));
    WriteFile(dir.Path() / "a.zip", archive);
    ASSERT_EQ(EncodeEzipFile((dir.Path() / "a.zip").string(), (dir.Path() / "a.ezip").string()), 0);
    const std::string container = ReadFile(dir.Path() / "a.ezip");
    // The encoder takes these 3000 bytes without looking for an end record. The result has correct
    // copies, so the decoder must find out by itself that no archive is inside.
    WriteFile(dir.Path() / "noise.bin", RandomBytes(3000, 6));
    ASSERT_EQ(EncodeEzipFile((dir.Path() / "noise.bin").string(),
                             (dir.Path() / "noise.ezip").string()),
              0);
    std::string altered = container;
    // Block 20 starts at 20 * 102 = 2040, so its copy is at offset 2141, the number expected in
    // the message.
    altered[102 * 20 + 101] = static_cast<char>(altered[102 * 20 + 101] ^ 1);

    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // A container has 102 * n - 1 bytes when its last block is full and 102 * n + 1 when the next
    // has just begun, so its size is never a multiple of 102. Hence 204 bytes are impossible,
    // while cuts to 101, 103, 305 and 4000 bytes have possible sizes and correct copies and fail
    // for want of an end record. With Bytes(102) the wrong copy is reported rather than the size.
    const Case cases[] = {
        {"a plain archive", archive, "is not a copy of its block"},
        {"cut to 101 bytes", container.substr(0, 101), "no end record"},
        {"cut to 103 bytes", container.substr(0, 103), "no end record"},
        {"cut to 305 bytes", container.substr(0, 305), "no end record"},
        {"cut to 4000 bytes", container.substr(0, 4000), "no end record"},
        {"cut to 204 bytes", container.substr(0, 204), "impossible size (204 bytes,"},
        {"102 bytes", Bytes(102), "offset 101 is not a copy"},
        {"an empty file", "", "no end record"},
        {"an altered inserted byte", altered, "offset 2141 is not a copy"},
        {"a container of something else", ReadFile(dir.Path() / "noise.ezip"), "no end record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = dir.Path() / "in.ezip";
        const fs::path target = dir.Path() / "out.zip";
        WriteFile(source, c.bytes);
        std::string error;
        EXPECT_NE(DecodeEzipFile(source.string(), target.string(), &error), 0);
        EXPECT_NE(error.find("\"" + source.string() + "\" is not an encoded container: "),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(target));
        std::string checked;
        EXPECT_NE(CheckEzipFile(source.string(), &checked), 0);
        EXPECT_EQ(checked, error);
    }
    std::string error;
    EXPECT_EQ(CheckEzipFile((dir.Path() / "a.ezip").string(), &error), 0) << error;
}

TEST(EzipContainer, FailuresGiveNonZeroAndLeaveAReadOnlyTargetAlone) {
    TempDir dir;
    const auto source = dir.Path() / "a.zip";
    const auto target = dir.Path() / "a.ezip";
    WriteFile(source, ZipOfSize(500));

    // A read-only target cannot be replaced.
    WriteFile(target, "old container");
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string error;
    EXPECT_NE(EncodeEzipFile(source.string(), target.string(), &error), 0);
    EXPECT_NE(error.find(target.string()), std::string::npos) << error;
    EXPECT_EQ(ReadFile(target), "old container");
    // The next step needs a target that can be removed; while read-only, it would stand in the way
    // before the missing source matters.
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
