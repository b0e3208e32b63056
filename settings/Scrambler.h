#pragma once

#include <cstdint>
#include <string>

// A character-by-character scrambler for 7-bit text under a key of four small
// integers. Codes 1..126 round-trip, 0 comes back as 0, 127..255 as 126 ("~").
// Scrambled codes are never below 32, so a scrambled text file is one line.
//
// The key state is process-wide and unlocked: every use installs its own key
// right before it scrambles or descrambles, on the main thread only.

struct TScramblerKey {
    std::int32_t CharOffset;    // -63..63
    std::int32_t OutputBase;    // 32..94
    std::int32_t BlockExponent; // 0..7
    std::int32_t BlockOffset;   // -63..63
    std::int32_t CheckSum;      // the sum of the four
};

// 0 = installed; -1/-2/-3/-5 = a parameter out of range (nothing changed);
// 1..4 (or 0) = wrong check sum, drawn at random; -8 = self-test failed.
std::int32_t ScramblerSetKey(std::int32_t CharOffset, std::int32_t OutputBase,
                             std::int32_t BlockExponent, std::int32_t BlockOffset,
                             std::int32_t CheckSum);
std::int32_t ScramblerSetKey(const TScramblerKey& key);

// 0, or -1 when no key was ever installed (the text is transformed all the same).
std::int32_t ScrambleString(const std::string& Input, std::string& Output);
std::int32_t DescrambleString(const std::string& Input, std::string& Output);

// True when the target was written. An empty TargetPath transforms in place.
bool ScrambleTextFile(const std::string& SourcePath, const std::string& TargetPath = {});
bool DescrambleTextFile(const std::string& SourcePath, const std::string& TargetPath = {});

std::int32_t ScrambleChar(std::int32_t Code);
std::int32_t DescrambleChar(std::int32_t Code);
bool ScramblerSelfTest();

// Reads the bytes of a text file the way the file operations do: lines end at
// LF or CR LF, a lone CR is dropped, code 26 ends the text; the lines are
// joined with CR LF and no line break follows the last one.
std::string JoinTextLines(const std::string& fileBytes);

// True once ScramblerSetKey has installed a key; never cleared.
bool ScramblerKeyInstalled();
