#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// statusReceiver's command line and settings file, read in one place: the
// settings file's values, then the flags over them, in one map.

// A flag that takes a value. Most are settings-file keys too; the others
// name what one run does (an mbox to back-fill, the machine to change).
struct ValueFlag {
    std::string Name;
    bool InSettingsFile = true;
};

struct CommandLine {
    std::string Command;
    std::map<std::string, std::string> Settings; // from the settings file, then the flags
    std::vector<std::string> Files;              // --eml
    std::vector<std::string> Positional;
    bool Json = false;
    bool Csv = false;
    std::map<std::string, std::string> Flags; // the command line's alone
};

// The options may stand before the command as well as after it; the command
// is the first argument that is neither an option nor an option's value.
// Throws command::Usage.
CommandLine ParseCommandLine(int argc, char** argv, const std::vector<ValueFlag>& flags);

// A positive whole number; fallback when not set. Throws command::Usage.
std::uint64_t Number(const CommandLine& line, const std::string& key, std::uint64_t fallback);
