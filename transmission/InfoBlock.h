#pragma once

#include <array>
#include <string>
#include <string_view>

// The info block: the body of every line's mail, eleven "<KEY>=value" lines
// in a fixed order, each ending in CR LF. The client writes it; the status
// receiver reads it back. The keys live here and nowhere else.

inline constexpr std::size_t kInfoBlockLines = 11;

enum class InfoKey : std::size_t {
    Customer,
    Location,
    LineName,
    LineSerial,
    CtpType,
    TeamviewerId,
    ContactName,
    ContactPhone,
    ContactEmail,
    ClientVersion,
    DiskSerial,
};

// The key text of each line, "<CUSTOMER>=" and so on, in block order.
const std::array<std::string_view, kInfoBlockLines>& InfoBlockKeys();

// One value per key, in block order.
struct InfoBlockValues {
    std::array<std::string, kInfoBlockLines> Values;

    std::string& operator[](InfoKey key) { return Values[static_cast<std::size_t>(key)]; }
    const std::string& operator[](InfoKey key) const {
        return Values[static_cast<std::size_t>(key)];
    }
    bool operator==(const InfoBlockValues&) const = default;
};

// Concatenates key, value and CR LF for every line; values go in unchanged.
std::string WriteInfoBlock(const InfoBlockValues& values);

// Reads a block as the client writes it: the eleven keys in order, each at the
// start of its line, the value up to the line end. Mail systems on the way
// may turn CR LF into LF and append empty lines; both are accepted, nothing
// else is (no other line, no missing or reordered key). Values come back
// unchanged; judging them is the reader's caller's business. On failure
// returns false with the reason in *reason.
bool ReadInfoBlock(std::string_view text, InfoBlockValues& values, std::string* reason = nullptr);
