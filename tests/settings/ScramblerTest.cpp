/*
 * Checks the scrambler on single characters, on strings and on whole text files. Both directions
 * use one key for the whole process, which ScramblerSetKey installs from four parameters and their
 * sum as a check sum. A test that needs a key therefore installs it first, since an earlier test
 * may have left another one. A refused key leaves the one in force alone, and several tests detect
 * this by scrambling a short probe text.
 */
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"

#include "TempDir.h"

#include <gtest/gtest.h>

namespace {

TEST(Scrambler, FreshProcessHasNoKey) {
    // The key state is process-wide, so this runs in a newly started copy of
    // the test program where no key has been installed yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without a key both calls answer -1 and pass the text through unchanged, even with the same
    // string as source and target. The exit code carries the result back, because the parent sees
    // only how the child ended.
    EXPECT_EXIT(
        {
            std::string out;
            const bool ok = !ScramblerKeyInstalled() && ScrambleString("abc", out) == -1 &&
                            out.size() == 3 && DescrambleString(out, out) == -1 && out == "abc";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Scrambler, RoundTripsEverySevenBitCodeUnderASpreadOfKeys) {
    // The outer values are the ends of the accepted ranges. With the eight block exponents this
    // makes 5 * 3 * 8 * 4 = 480 keys.
    const int charOffsets[] = {-63, -1, 0, 37, 63};
    const int outputBases[] = {32, 61, 94};
    const int blockOffsets[] = {-63, 0, 1, 63};
    for (int co : charOffsets)
        for (int ob : outputBases)
            for (int be = 0; be <= 7; ++be)
                for (int bo : blockOffsets) {
                    ASSERT_EQ(ScramblerSetKey(co, ob, be, bo, co + ob + be + bo), 0);
                    for (int c = 0; c <= 126; ++c) {
                        const int s = ScrambleChar(c);
                        // A result lies between the output base and 128 above it. For the highest
                        // base that is at most 94 + 128 = 222, so it fits in one byte.
                        ASSERT_GE(s, ob);
                        ASSERT_LE(s, ob + 128);
                        ASSERT_EQ(DescrambleChar(s & 0xFF), c)
                            << co << " " << ob << " " << be << " " << bo << " c=" << c;
                    }
                    // Codes above 126 cannot be carried: each comes back as 126, the tilde.
                    for (int c = 127; c <= 255; ++c)
                        ASSERT_EQ(DescrambleChar(ScrambleChar(c)), 126);
                }
}

TEST(Scrambler, KnownValues) {
    // Worked by hand from the character rule.
    ASSERT_EQ(ScramblerSetKey(DefaultKey), 0);
    EXPECT_EQ(ScrambleChar('A'), 128);
    // The check sum is 0 + 32 + 7 + 0 = 39.
    ASSERT_EQ(ScramblerSetKey(0, 32, 7, 0, 39), 0);
    EXPECT_EQ(ScrambleChar(0), 33); // 0 goes as 127, the block of 128 rounds up
    EXPECT_EQ(DescrambleChar(33), 0);
}

TEST(Scrambler, StringsKeepTheirLengthAndCarryNoControlCodes) {
    ASSERT_EQ(ScramblerSetKey(ConfigFileKey), 0);
    // Filled beforehand to show that an empty input clears the target.
    std::string out = "x";
    EXPECT_EQ(ScrambleString("", out), 0);
    EXPECT_EQ(out, "");
    const std::string text = "[GENERAL]\r\nCustomer Name=M\xC3\xBCller\r\n\t~";
    std::string scrambled, back;
    EXPECT_EQ(ScrambleString(text, scrambled), 0);
    ASSERT_EQ(scrambled.size(), text.size());
    for (unsigned char c : scrambled)
        EXPECT_GE(c, 32);
    EXPECT_EQ(DescrambleString(scrambled, back), 0);
    // The two UTF-8 bytes of the umlaut are above 126, so each becomes a tilde. Tab, CR and LF
    // come back unchanged.
    EXPECT_EQ(back, "[GENERAL]\r\nCustomer Name=M~~ller\r\n\t~");
}

// The accepted ranges are -63 to 63, 32 to 94, 0 to 7 and -63 to 63, in parameter order. Rows with
// several bad values show that the first one decides: -64, 20, 9, 99 answers -1. The check sum
// passed is right in each row, so it is not the cause of a refusal.
TEST(Scrambler, SetKeyRejectsTheFirstParameterOutOfRange) {
    struct Case {
        int co, ob, be, bo, expected;
    } cases[] = {
        {-64, 20, 9, 99, -1}, {64, 32, 0, 0, -1}, {0, 31, 9, 99, -2},  {0, 95, 0, 0, -2},
        {0, 32, -1, 99, -3},  {0, 32, 8, 0, -3},  {0, 32, 0, -64, -5}, {0, 32, 0, 64, -5},
    };
    ASSERT_EQ(ScramblerSetKey(PasswordKey), 0);
    const std::string probe = "probe";
    std::string before, after;
    ScrambleString(probe, before);
    for (const auto& c : cases) {
        EXPECT_EQ(ScramblerSetKey(c.co, c.ob, c.be, c.bo, c.co + c.ob + c.be + c.bo), c.expected);
        ScrambleString(probe, after);
        EXPECT_EQ(after, before) << "the key in force changed";
    }
}

TEST(Scrambler, WrongCheckSumAnswersAtRandomAndInstallsOnlyOnZero) {
    ASSERT_EQ(ScramblerSetKey(DefaultKey), 0);
    int installed = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        // Starts each draw from the default key, so that after a refusal the probe differs from
        // what the requested key would give.
        ASSERT_EQ(ScramblerSetKey(DefaultKey), 0);
        const int r =
            ScramblerSetKey(ExposerFileKey.CharOffset, ExposerFileKey.OutputBase,
                            ExposerFileKey.BlockExponent, ExposerFileKey.BlockOffset, 12345);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 4);
        std::string viaResult, viaExposer;
        ScrambleString("key?", viaResult);
        // Installs the same key with its right check sum, as the reference for the comparison
        // below.
        ScramblerSetKey(ExposerFileKey);
        ScrambleString("key?", viaExposer);
        if (r == 0) {
            ++installed;
            EXPECT_EQ(viaResult, viaExposer);
        } else {
            ++refused;
            EXPECT_NE(viaResult, viaExposer);
        }
    }
    // Round(4x) is 0 only for x < 0.125: about one draw in eight.
    EXPECT_GT(refused, 300);
    // 400 draws give about 50 installations and 350 refusals, so both bounds leave wide room for
    // chance.
    EXPECT_GT(installed, 10);
}

TEST(Scrambler, TheFixedKeysAreValidAndDistinct) {
    for (const TScramblerKey& k : {DefaultKey, ConfigFileKey, ExposerFileKey, PasswordKey})
        EXPECT_EQ(ScramblerSetKey(k), 0);
    std::string a, b, c;
    ScramblerSetKey(ConfigFileKey);
    ScrambleString("Same text", a);
    ScramblerSetKey(ExposerFileKey);
    ScrambleString("Same text", b);
    ScramblerSetKey(PasswordKey);
    ScrambleString("Same text", c);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
}

class ScramblerFiles : public testing::Test {
protected:
    // The key left by an earlier test could be any, so each file test installs its own.
    void SetUp() override { ASSERT_EQ(ScramblerSetKey(ConfigFileKey), 0); }
    test::TempDir dir;
};

// Line breaks are scrambled along with the text, so the target is one line with a single CR LF at
// its end. On the way back a line ends in CR LF even if its source had only LF or no break at all.
TEST_F(ScramblerFiles, LineRulesInBothDirections) {
    struct Case {
        const char* name;
        // The code 26 case joins two literals, because in "\x1Acd" the letters c and d would count
        // as further hex digits.
        std::string source;
        std::string afterRoundTrip;
    } cases[] = {
        {"no final break", "a\r\nb", "a\r\nb\r\n"},
        {"LF ends", "a\nb\n", "a\r\nb\r\n"},
        {"lone CR dropped", "a\rb\r\n", "ab\r\n"},
        {"empty file", "", "\r\n"},
        {"blank lines kept", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
        {"code 26 ends the text", std::string("ab\x1A") + "cd\r\n", "ab\r\n"},
    };
    for (const auto& c : cases) {
        const std::string src = dir.Write("src.txt", c.source);
        const std::string mid = dir.Path("mid.txt");
        const std::string back = dir.Path("back.txt");
        ASSERT_TRUE(ScrambleTextFile(src, mid)) << c.name;
        const std::string scrambled = dir.Read("mid.txt");
        ASSERT_GE(scrambled.size(), 2u);
        EXPECT_EQ(scrambled.substr(scrambled.size() - 2), "\r\n") << c.name;
        EXPECT_EQ(scrambled.find_first_of("\r\n"), scrambled.size() - 2) << c.name << ": one line";
        ASSERT_TRUE(DescrambleTextFile(mid, back)) << c.name;
        EXPECT_EQ(dir.Read("back.txt"), c.afterRoundTrip) << c.name;
    }
}

TEST_F(ScramblerFiles, EmptyFileGivesOnlyALineBreakBothWays) {
    const std::string src = dir.Write("empty.txt", "");
    ASSERT_TRUE(DescrambleTextFile(src, dir.Path("d.txt")));
    EXPECT_EQ(dir.Read("d.txt"), "\r\n");
}

TEST_F(ScramblerFiles, EmptyTargetTransformsInPlace) {
    const std::string src = dir.Write("inplace.txt", "hello\r\n");
    // An empty target name rewrites the source file itself; leaving the argument out of
    // DescrambleTextFile does the same.
    ASSERT_TRUE(ScrambleTextFile(src, ""));
    EXPECT_NE(dir.Read("inplace.txt"), "hello\r\n");
    ASSERT_TRUE(DescrambleTextFile(src));
    EXPECT_EQ(dir.Read("inplace.txt"), "hello\r\n");
}

TEST_F(ScramblerFiles, TargetFoldersAndMissingSource) {
    const std::string src = dir.Write("s.txt", "x");
    EXPECT_TRUE(ScrambleTextFile(src, dir.Path("new/t.txt")));
    EXPECT_TRUE(dir.Exists("new/t.txt"));
    // One absent folder level is created for the target, as with new/ above, but not two.
    EXPECT_FALSE(ScrambleTextFile(src, dir.Path("a/b/t.txt")));
    EXPECT_FALSE(ScrambleTextFile(dir.Path("missing.txt"), dir.Path("t.txt")));
    // The missing source is noticed without leaving an empty target behind.
    EXPECT_FALSE(dir.Exists("t.txt"));
}

} // namespace
