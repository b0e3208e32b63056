#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <vector>

// A file mask in the wildcard language of the file filters, matched against a
// whole path: "*" is any run of characters (path separators included), "?" is
// one character, "[...]" a set of single characters and ranges such as "a-f",
// negated by a leading "!". ASCII letters match without regard to case.
class FileMask {
public:
    // Masks with an unclosed set, a range without a start or more than
    // MaxStarRuns runs of "*" are invalid: nullopt and a message naming the mask.
    static std::optional<FileMask> Compile(const std::string& mask, std::string* error = nullptr);

    // True when the whole of text matches.
    bool Matches(const std::string& text) const;

    static constexpr int MaxStarRuns = 30;

private:
    struct Token {
        enum Kind { Literal, AnyOne, Set, Star } kind = Literal;
        unsigned char literal = 0; // folded to lower case
        std::bitset<256> set;      // both cases of each letter, negation applied
    };

    bool TokenMatches(const Token& token, unsigned char c) const;

    std::vector<Token> tokens_;
};
