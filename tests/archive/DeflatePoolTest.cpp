#include "archive/DeflatePool.h"

#include "ArchiveTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace archive_test;

namespace {

std::string Compress(DeflatePool& pool, const std::string& data, bool final) {
    DeflateJob job;
    job.input.reset(new unsigned char[data.size()]);
    std::memcpy(job.input.get(), data.data(), data.size());
    job.inputSize = data.size();
    job.final = final;
    pool.Submit(&job);
    pool.Wait(&job);
    EXPECT_EQ(job.error, "");
    return std::string(reinterpret_cast<const char*>(job.output.get()), job.outputSize);
}

} // namespace

// Chunks of one file are compressed separately and joined: every chunk but
// the last must leave the stream open on a byte boundary. How many padding
// bits the last block leaves decides whether the empty stored block fits into
// the last byte, so the table has data that ends in each of those ways
// (ordinary blocks, stored blocks of incompressible data, runs of one byte).
TEST(DeflatePool, ChunksCompressedApartJoinIntoOneStream) {
    DeflatePool pool(2);
    std::vector<std::string> pieces;
    for (unsigned seed = 1; seed <= 24; ++seed)
        pieces.push_back(LogText(kTinyFile + seed * 3779u, seed));
    pieces.push_back(RandomBytes(70000, 99));
    pieces.push_back(std::string(300000, 'a'));
    pieces.push_back(LogText(kTinyFile, 7));

    int inByte = 0, extraByte = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& first = pieces[i];
        const std::string& second = pieces[(i + 1) % pieces.size()];
        const std::string open = Compress(pool, first, false);
        const std::string closed = Compress(pool, first, true);
        ASSERT_GE(open.size(), closed.size() + 4);
        ASSERT_LE(open.size(), closed.size() + 5);
        (open.size() == closed.size() + 4 ? inByte : extraByte)++;
        EXPECT_EQ(open.substr(open.size() - 4), std::string("\x00\x00\xFF\xFF", 4));

        ZipEntry joined;
        joined.name = "joined";
        joined.method = 8;
        joined.size = static_cast<std::uint32_t>(first.size() + second.size());
        joined.data = open + Compress(pool, second, true);
        EXPECT_EQ(Inflate(joined), first + second);
    }
    // Both endings were made, or the table no longer tests them.
    EXPECT_GT(inByte, 0);
    EXPECT_GT(extraByte, 0);
}

TEST(DeflatePool, OnlyAWholeStreamIsLeftOpen) {
    DeflatePool pool(1);
    std::string closed = Compress(pool, LogText(5000, 3), true);
    std::vector<unsigned char> data(closed.begin(), closed.end());
    data.resize(data.size() + 5);
    const std::size_t size = closed.size();
    EXPECT_EQ(ContinueDeflateStream(data.data(), size - 1, data.size()), 0u) << "cut short";
    EXPECT_EQ(ContinueDeflateStream(data.data(), size, size + 4), 0u) << "no room";
    EXPECT_EQ(std::string(data.begin(), data.begin() + size), closed) << "left as it was";
    const std::size_t open = ContinueDeflateStream(data.data(), size, data.size());
    EXPECT_GE(open, size + 4);
    EXPECT_LE(open, size + 5);
}
