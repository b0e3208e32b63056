/*
 * Replaces text byte by byte through a reversible mapping set by four key numbers, in strings or
 * from one text file to another. ScramblerSetKey checks the numbers, stores them in ScramblerKey,
 * which all functions here share, and runs the self-test. Call it first: before that the string
 * functions work with the default numbers and return -1, and the file functions return false
 * without writing the target.
 */
#include "settings/Scrambler.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "settings/ScramblerKeys.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

struct KeyState {
    std::int32_t CharOffset = DefaultKey.CharOffset;
    std::int32_t OutputBase = DefaultKey.OutputBase;
    std::int32_t BlockExponent = DefaultKey.BlockExponent;
    std::int32_t BlockOffset = DefaultKey.BlockOffset;
    bool KeyInstalled = false;
};

KeyState ScramblerKey;

// x/f - 0.49 rounded to the nearest integer, halves to even: for a power of two
// f this is floor(x/f), except that a remainder of 127 in a block of 128 rounds up.
std::int64_t BlockIndex(std::int64_t x, std::int32_t f) {
    // With blocks of 32, 100 gives 2.635 and so 3, and -1 gives -0.52 and so -1, where integer
    // division would give 0.
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(x) / f - 0.49));
}

template <typename CharRule> std::string Transform(const std::string& input, CharRule rule) {
    std::string out;
    out.reserve(input.size());
    // Read as unsigned, so bytes above 127 reach the rule as 128 to 255 and not as negative
    // numbers.
    for (unsigned char c : input)
        out += static_cast<char>(rule(c) & 0xFF);
    return out;
}

bool TransformFile(const std::string& sourcePath, std::string targetPath, bool scramble) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path source = platform::FsPath(sourcePath);
    if (!fs::is_regular_file(source, ec))
        return false;
    // Writing over the source works because it is read completely before the target is opened.
    if (targetPath.empty())
        targetPath = sourcePath;
    std::string bytes;
    if (!platform::ReadWholeFile(sourcePath, bytes))
        return false;
    const std::string text = JoinTextLines(bytes);

    const fs::path target = platform::FsPath(targetPath);
    const fs::path folder = target.parent_path();
    if (!folder.empty() && !fs::exists(folder, ec))
        fs::create_directory(folder, ec); // one level only; the open below tells

    // Must come before the open, which would empty an existing target.
    if (!ScramblerKey.KeyInstalled)
        return false;
    std::string transformed;
    if (scramble)
        ScrambleString(text, transformed);
    else
        DescrambleString(text, transformed);

    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    // This line end is not scrambled. JoinTextLines drops it when the file is read back, and as an
    // installed OutputBase is at least 32, no scrambled character can pass for a CR, LF or end
    // mark.
    out << transformed << "\r\n";
    out.close();
    return !out.fail();
}

} // namespace

std::int32_t ScrambleChar(std::int32_t c) {
    // Codes above 126 all become 126 and do not come back as they were. This must precede the next
    // step, which uses 127 to stand for 0.
    if (c > 126)
        c = 126;
    if (c == 0)
        c = 127;
    const std::int32_t f = 1 << ScramblerKey.BlockExponent;
    const std::int64_t t =
        static_cast<std::int64_t>(c) + ScramblerKey.CharOffset + ScramblerKey.BlockOffset;
    const std::int64_t q = BlockIndex(t, f);
    // Mirrors the character within its block of f codes. With both offsets 0, f 8 and OutputBase
    // 32, 65 lies in block 8, so g is 17 * 8 - 65 = 71 and the result is 103.
    std::int64_t g = (2 * q + 1) * f - c - ScramblerKey.CharOffset -
                     2 * static_cast<std::int64_t>(ScramblerKey.BlockOffset);
    if (g > 127)
        g %= 128;
    if (g < 0)
        g = g % 128 + 128; // C++ % truncates toward zero
    return static_cast<std::int32_t>(g + ScramblerKey.OutputBase);
}

std::int32_t DescrambleChar(std::int32_t a) {
    const std::int32_t f = 1 << ScramblerKey.BlockExponent;
    const std::int64_t d = static_cast<std::int64_t>(a) - ScramblerKey.OutputBase;
    std::int64_t c = 0;
    // ScrambleChar may have wrapped g by a multiple of 128, so each shift is tried until the
    // mirrored value falls in 0 to 127. For 103 in the example there, d is 71 and shifts -2 and -1
    // give -191 and -63; shift 0 gives 65.
    for (int i = -2; i <= 2; ++i) {
        const std::int64_t u = 128 * i + d + ScramblerKey.BlockOffset - 1;
        const std::int64_t q = BlockIndex(u, f);
        c = (2 * q + 1) * f - 128 * i - d - ScramblerKey.CharOffset -
            2 * static_cast<std::int64_t>(ScramblerKey.BlockOffset);
        if (c >= 0 && c <= 127)
            break;
    }
    return c == 127 ? 0 : static_cast<std::int32_t>(c);
}

bool ScramblerSelfTest() {
    std::string text, scrambled, back;
    for (int code = 1; code <= 126; ++code) {
        text += static_cast<char>(code);
        ScrambleString(text, scrambled);
        DescrambleString(scrambled, back);
    }
    // Compares the last round, whose text holds every code from 1 to 126; each character is mapped
    // by itself, so that covers them all.
    return back == text;
}

std::int32_t ScramblerSetKey(std::int32_t CharOffset, std::int32_t OutputBase,
                             std::int32_t BlockExponent, std::int32_t BlockOffset,
                             std::int32_t CheckSum) {
    if (CharOffset < -63 || CharOffset > 63)
        return -1;
    if (OutputBase < 32 || OutputBase > 94)
        return -2;
    // Block sizes thus run from 1 to 128. A refusal by any range check leaves the current key in
    // place.
    if (BlockExponent < 0 || BlockExponent > 7)
        return -3;
    if (BlockOffset < -63 || BlockOffset > 63)
        return -5;
    if (CheckSum != CharOffset + OutputBase + BlockExponent + BlockOffset) {
        // A wrong check sum is answered with noise, so that probing the sum
        // learns little; a draw of 0 installs the key anyway.
        static std::mt19937 generator{std::random_device{}()};
        std::uniform_real_distribution<double> fraction(0.0, 1.0);
        // Gives 0 to 4; 0 needs a fraction of at most 0.125, about one draw in eight.
        const auto drawn = static_cast<std::int32_t>(std::nearbyint(fraction(generator) * 4.0));
        if (drawn != 0)
            return drawn;
    }
    ScramblerKey.CharOffset = CharOffset;
    ScramblerKey.OutputBase = OutputBase;
    ScramblerKey.BlockExponent = BlockExponent;
    ScramblerKey.BlockOffset = BlockOffset;
    ScramblerKey.KeyInstalled = true;
    return ScramblerSelfTest() ? 0 : -8;
}

std::int32_t ScramblerSetKey(const TScramblerKey& key) {
    return ScramblerSetKey(key.CharOffset, key.OutputBase, key.BlockExponent, key.BlockOffset,
                           key.CheckSum);
}

bool ScramblerKeyInstalled() {
    return ScramblerKey.KeyInstalled;
}

std::int32_t ScrambleString(const std::string& Input, std::string& Output) {
    // Output is filled even when the result is -1. Transform builds a new string first, so Input
    // and Output may be the same object.
    Output = Transform(Input, ScrambleChar);
    return ScramblerKey.KeyInstalled ? 0 : -1;
}

std::int32_t DescrambleString(const std::string& Input, std::string& Output) {
    Output = Transform(Input, DescrambleChar);
    return ScramblerKey.KeyInstalled ? 0 : -1;
}

bool ScrambleTextFile(const std::string& SourcePath, const std::string& TargetPath) {
    return TransformFile(SourcePath, TargetPath, true);
}

bool DescrambleTextFile(const std::string& SourcePath, const std::string& TargetPath) {
    return TransformFile(SourcePath, TargetPath, false);
}

std::string JoinTextLines(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::string line;
    bool first = true;
    size_t i = 0;
    // The character 0x1A ends the text, as in DOS text files; what follows it is dropped.
    const size_t end = bytes.find('\x1A');
    const size_t n = end == std::string::npos ? bytes.size() : end;
    while (i < n) {
        line.clear();
        while (i < n && bytes[i] != '\n') {
            // Every CR is dropped, also one in the middle of a line.
            if (bytes[i] != '\r')
                line += bytes[i];
            ++i;
        }
        if (i < n)
            ++i; // the LF
        // A flag and not a test for empty text, because the first line may itself be empty: LF and
        // "b" must give CR LF and "b".
        if (!first)
            text += "\r\n";
        text += line;
        first = false;
    }
    return text;
}
