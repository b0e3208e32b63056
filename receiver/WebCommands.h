#pragma once

#include <map>
#include <string>
#include <vector>

// statusReceiver's commands of the page: `serve` and `user add|remove|list`.

struct WebCommandLine {
    std::string Command;
    std::vector<std::string> Positional;
    std::map<std::string, std::string> Settings; // settings file, then flags
    std::map<std::string, std::string> Flags;    // the command line's only
    std::string StoreRoot;
    std::string Database;
};

bool IsWebCommand(const std::string& command);
bool WebCommandWrites(const WebCommandLine& line);
// The flags the commands take; all but password-file are settings too.
const std::vector<std::string>& WebValueFlags();
// 0 done, 1 a failure, 2 wrong usage (each with its message on standard error).
int RunWebCommand(const WebCommandLine& line);
