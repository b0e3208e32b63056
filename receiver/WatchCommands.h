#pragma once

#include <map>
#include <string>
#include <vector>

class Index;

// The watch's commands of statusReceiver: `silent`, `watch`, `watch-set` and
// `machines import`. Settings come from the settings file and the flags, as
// for every command.

struct WatchCommandLine {
    std::string Command;
    std::vector<std::string> Positional;
    bool Json = false;
    std::map<std::string, std::string> Settings;
};

// Whether the command line is one of the watch's.
bool IsWatchCommand(const WatchCommandLine& line);
// Whether it changes the index (which it then may create).
bool WatchCommandWrites(const WatchCommandLine& line);
// The flags the watch's commands take, and which of them are settings-file
// keys too.
const std::vector<std::string>& WatchValueFlags();
bool WatchFlagIsSetting(const std::string& name);
// Runs it: 0 done, 1 a failure, 2 wrong usage (each with its message on
// standard error).
int RunWatchCommand(const WatchCommandLine& line, Index& index);
