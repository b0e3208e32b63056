#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from a mail is whatever bytes its sender chose. The index (PostgreSQL
// refuses text that is not UTF-8 and ends a value at NUL), the JSON output
// and the page need UTF-8, and the same value from either database; this is
// the one place where bytes become such text.

// The length of the well-formed UTF-8 sequence at `at` and its code point,
// or 0 when the byte there starts none (overlong forms, surrogates and
// values above U+10FFFF are not well-formed).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code);

bool IsValidUtf8(std::string_view text);

// The bytes as valid UTF-8 without NUL: every byte that is not part of a
// well-formed sequence, and every NUL, becomes the four characters "\xNN";
// the rest stays as it is. Valid text without NUL comes back unchanged.
std::string VisibleUtf8(std::string_view bytes);

// Whether text holds NUL or bytes that are not UTF-8: such a value can
// never equal one VisibleUtf8 made, so a lookup by it finds nothing.
bool NeedsVisibleUtf8(std::string_view text);

// Characters that change what text shows without being seen themselves:
// C0 and C1 controls and DEL, format characters (the bidirectional
// embeddings, overrides, isolates and marks, zero-width spaces and joiners,
// the byte order mark, tags), line and paragraph separators, variation
// selectors and the invisible fillers.
bool IsHiddenCharacter(char32_t code);
bool IsControlCharacter(char32_t code); // C0, DEL, C1

// Space characters: a name made only of them shows as nothing.
bool IsBlankCharacter(char32_t code);
