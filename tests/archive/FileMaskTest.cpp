/*
 * Checks wildcard masks against paths, using tables of masks and expected answers. A mask goes
 * through FileMask::Compile first, whose result can be tested: it holds the matcher on success and
 * is empty, with an error text, when the mask is malformed. One test covers matching, the other
 * the refusals and the limit on runs of "*".
 */
#include "archive/FileMask.h"

#include <gtest/gtest.h>

namespace {

TEST(FileMask, MatchesWholePaths) {
    struct Case {
        const char* mask;
        const char* path;
        bool matches;
    };
    // For "*aab" on "/aaaab" a first try after "/" fits "aa" and fails at "b", so the star has to
    // take more text until it covers "/aa". Inside brackets a final "-" and a "*" stand for
    // themselves, and the empty set "[]" matches no character.
    const Case cases[] = {
        // The whole path must match; "*" runs across separators.
        {"*.log", "/m/Logs/a.log", true},
        {"*.log", "/m/Logs/A.LOG", true},
        {"*.log", "/m/Logs/a.log.old", false},
        {"*.LOG", "/m/Logs/a.log", true},
        {"a.log", "/m/Logs/a.log", false},
        {"/m/*/a.log", "/m/Logs/Sub/a.log", true},
        {"*.*", "/m/notes.d/readme", true},
        {"*.txt", "/m/notes.d/readme", false},
        {"*.*", "/m/logs/readme", false},
        {"*.txt", "/m/logs/readme", false},
        {"*", "", true},
        {"", "", true},
        {"", "/a", false},
        {"**", "/a", true},
        {"*a*b*c", "/xaybzc", true},
        {"*a*b*c", "/xaybzcd", false},
        {"*aab", "/aaaab", true},
        // "?" is exactly one character.
        {"*/?.log", "/m/a.log", true},
        {"*/?.log", "/m/ab.log", false},
        {"*/?.log", "/m/.log", false},
        // Sets, ranges, negation; letters without regard to case.
        {"*[ab].log", "/m/b.log", true},
        {"*[ab].log", "/m/B.log", true},
        {"*[ab].log", "/m/c.log", false},
        {"*[a-c]x", "/m/bx", true},
        {"*[a-c]x", "/m/Cx", true},
        {"*[a-c]x", "/m/dx", false},
        {"*[!a-c]x", "/m/dx", true},
        {"*[!a-c]x", "/m/Bx", false},
        {"*[0-9][0-9].log", "/m/trace42.log", true},
        {"*[0-9][0-9].log", "/m/trace4x.log", false},
        {"*[a-]", "/m/-", true},
        {"*[a-]", "/m/a", true},
        {"*[]x", "/m/x", false},
        {"*[*]", "/m/*", true},
        {"*[*]", "/m/a", false},
        // Non-letters match only themselves.
        {"*\xe4.log", "/m/\xe4.log", true},
        {"*\xe4.log", "/m/\xc4.log", false},
        {"*_x", "/m/_X", true},
        {"*[_]x", "/m/_x", true},
    };
    for (const Case& c : cases) {
        // ASSERT_TRUE leaves the test when a mask was refused, so an empty result is not
        // dereferenced.
        const auto mask = FileMask::Compile(c.mask);
        ASSERT_TRUE(mask) << c.mask;
        EXPECT_EQ(mask->Matches(c.path), c.matches) << "mask " << c.mask << " path " << c.path;
    }
}

TEST(FileMask, RejectsInvalidMasksNamingThem) {
    const char* invalid[] = {
        "*.[lo",      // unclosed set
        "[",          //
        "*[!",        //
        "*[-a].log",  // range without a start
        "*[!-a].log", //
        "*[a-c-e]",   // a second "-" has no start either
    };
    for (const char* text : invalid) {
        std::string error;
        EXPECT_FALSE(FileMask::Compile(text, &error)) << text;
        EXPECT_NE(error.find(std::string("\"") + text + "\""), std::string::npos) << error;
    }

    // Thirty runs of "*" are the most a mask may hold; "**" is one run.
    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += "**x";
    EXPECT_TRUE(FileMask::Compile(thirty));
    EXPECT_TRUE(FileMask::Compile(thirty)->Matches(std::string(30, 'x')));
    std::string error;
    // The mask ends in "x", so the added star opens run 31. It holds no digits, so the "30" looked
    // for must come from the stated limit.
    EXPECT_FALSE(FileMask::Compile(thirty + "*", &error));
    EXPECT_NE(error.find("30"), std::string::npos) << error;
}

} // namespace
