/*
 * Turns a mask into a list of tokens once, then tests texts against that list. Compile reads the
 * mask from left to right and hands back a FileMask only if the whole mask is valid. Case is
 * settled while compiling: literals are stored folded and sets hold both cases, so TokenMatches
 * folds the text's byte for literals alone. Matches walks text and tokens together and changes no
 * member.
 */
#include "archive/FileMask.h"

namespace {

unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// Putting in both cases lets a set be tested with the unfolded byte, and keeps negation right:
// "[!a]" rejects "A" as well as "a".
void AddWithBothCases(std::bitset<256>& set, unsigned char c) {
    set.set(c);
    if (c >= 'a' && c <= 'z')
        set.set(c - 32);
    else if (c >= 'A' && c <= 'Z')
        set.set(c + 32);
}

bool Invalid(std::string* error, const std::string& mask, const char* reason) {
    if (error)
        *error = "Invalid file mask \"" + mask + "\": " + reason;
    return false;
}

} // namespace

std::optional<FileMask> FileMask::Compile(const std::string& mask, std::string* error) {
    FileMask result;
    int starRuns = 0;
    const size_t n = mask.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(mask[i]);
        Token token;
        if (c == '*') {
            // Counts runs, not characters: "***" is one run and becomes a single Star token.
            if (++starRuns > MaxStarRuns) {
                Invalid(error, mask, "more than 30 runs of \"*\"");
                return std::nullopt;
            }
            while (i < n && mask[i] == '*')
                ++i;
            token.kind = Token::Star;
        } else if (c == '?') {
            token.kind = Token::AnyOne;
            ++i;
        } else if (c == '[') {
            token.kind = Token::Set;
            ++i;
            bool negate = false;
            if (i < n && mask[i] == '!') {
                negate = true;
                ++i;
            }
            bool closed = false;
            bool haveStart = false; // a single character that may open a range
            unsigned char start = 0;
            while (i < n) {
                const unsigned char m = static_cast<unsigned char>(mask[i]);
                // This holds for the first place too, so "[]" is an empty set that matches nothing
                // and "[!]" matches any byte.
                if (m == ']') {
                    closed = true;
                    ++i;
                    break;
                }
                if (m == '-') {
                    if (!haveStart) {
                        Invalid(error, mask, "a range in a set has no start");
                        return std::nullopt;
                    }
                    if (i + 1 < n && mask[i + 1] != ']') {
                        const unsigned char end = static_cast<unsigned char>(mask[i + 1]);
                        // v is wider than a byte so that the loop ends when end is 255; an
                        // unsigned char would wrap to 0.
                        for (unsigned v = start; v <= end; ++v)
                            AddWithBothCases(token.set, static_cast<unsigned char>(v));
                        // The end of a range can't open another: "[a-c-e]" fails at its second
                        // "-".
                        haveStart = false;
                        i += 2;
                        continue;
                    }
                    // "-" right before "]" stands for itself.
                    AddWithBothCases(token.set, m);
                    haveStart = false;
                    ++i;
                    continue;
                }
                AddWithBothCases(token.set, m);
                start = m;
                haveStart = true;
                ++i;
            }
            if (!closed) {
                Invalid(error, mask, "a set is not closed with \"]\"");
                return std::nullopt;
            }
            // Must wait until the set is complete, since flipping earlier would add the listed
            // characters instead of excluding them.
            if (negate)
                token.set.flip();
        } else {
            token.kind = Token::Literal;
            token.literal = Fold(c);
            ++i;
        }
        result.tokens_.push_back(token);
    }
    return result;
}

bool FileMask::TokenMatches(const Token& token, unsigned char c) const {
    switch (token.kind) {
    case Token::Literal:
        return token.literal == Fold(c);
    case Token::AnyOne:
        return true;
    case Token::Set:
        return token.set.test(c);
    // Matches handles stars itself before it calls this.
    case Token::Star:
        break;
    }
    return false;
}

bool FileMask::Matches(const std::string& text) const {
    // Greedy matching that backs up to the last "*" on a mismatch: a star only
    // ever needs to absorb one more character, so no deeper backtracking.
    const size_t n = text.size();
    const size_t t = tokens_.size();
    size_t p = 0, k = 0;
    size_t starToken = std::string::npos, starText = 0;
    while (p < n) {
        if (k < t && tokens_[k].kind == Token::Star) {
            starToken = k++;
            starText = p;
        } else if (k < t && TokenMatches(tokens_[k], static_cast<unsigned char>(text[p]))) {
            ++k;
            ++p;
        } else if (starToken != std::string::npos) {
            // Also reached when the tokens run out before the text. "*ab" on "aab": "b" fails at
            // position 1, so the star takes the first "a" and matching resumes there with token 1.
            k = starToken + 1;
            p = ++starText;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest; any other token left means the text was too short.
    while (k < t && tokens_[k].kind == Token::Star)
        ++k;
    return k == t;
}
