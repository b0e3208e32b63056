// The system's random source, which the password hashes draw their salts
// from: every byte asked for is filled, nothing beyond, and no two draws agree.
#include "platform/Random.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The longest run of one byte value; a fill that stops short leaves the
// buffer's old value standing in a long run.
std::size_t LongestRun(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t i = from; i < to; ++i) {
        run = i > from && bytes[i] == bytes[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST(RandomBytes, EveryByteAskedForIsFilledAndNoMore) {
    constexpr std::size_t guard = 16;
    for (const std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{33},
                                   std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        for (const unsigned char old : {0x00, 0xFF}) {
            std::vector<unsigned char> buffer(size + guard, old);
            std::string error;
            ASSERT_TRUE(platform::FillRandomBytes(buffer.data(), size, &error)) << error;
            for (std::size_t i = size; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], old) << "written beyond the end at " << i;
            // 12 equal bytes in a row: about 1 in 2^88 by chance.
            if (size >= 12) {
                EXPECT_LT(LongestRun(buffer, 0, size), 12u);
            }
        }
    }
}

TEST(RandomBytes, DrawsDifferAndSpreadOverAllValues) {
    std::array<unsigned char, 32> first{};
    std::array<unsigned char, 32> second{};
    ASSERT_TRUE(platform::FillRandomBytes(first.data(), first.size()));
    ASSERT_TRUE(platform::FillRandomBytes(second.data(), second.size()));
    EXPECT_NE(first, second);

    // 256 KiB: each value is expected 1024 times; a source that leaves out a
    // bit or repeats a short pattern falls far outside these bounds.
    std::vector<unsigned char> bytes(256 * 1024);
    ASSERT_TRUE(platform::FillRandomBytes(bytes.data(), bytes.size()));
    std::array<int, 256> counts{};
    for (unsigned char b : bytes)
        ++counts[b];
    for (int value = 0; value < 256; ++value) {
        EXPECT_GT(counts[value], 800) << value;
        EXPECT_LT(counts[value], 1250) << value;
    }
}

} // namespace
