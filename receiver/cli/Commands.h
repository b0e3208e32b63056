#pragma once

#include "receiver/cli/CommandLine.h"

#include <functional>
#include <string>
#include <vector>

class Store;

// statusReceiver's commands as a table: each command group (a file of its
// own) holds its commands, the flags they take and their lines of the usage
// text; RunCommand finds the one a command line names.

// What a command runs with once its store is ready.
struct CommandRun {
    const CommandLine& Line;
    ::Store& Store;
    const std::string& StoreRoot;
    const std::string& Database; // the index: a SQLite file or postgresql://...
};

struct Command {
    std::string UsageText; // its lines below "Commands:"
    std::function<bool(const CommandLine&)> Matches;
    // Wrong usage told before anything is opened (an index may not exist
    // yet); throws command::Usage. May be empty.
    std::function<void(const CommandLine&)> Check;
    // Whether it changes the store or the index (which it then may create).
    std::function<bool(const CommandLine&)> Writes;
    std::function<int(const CommandRun&)> Run;
};

struct CommandGroup {
    std::vector<Command> Commands;
    std::vector<ValueFlag> Flags;
};

// The groups, each in its own file.
const CommandGroup& IngestCommands();
const CommandGroup& QueryCommands();
const CommandGroup& WatchCommands();
const CommandGroup& WebCommands();

// Every flag that takes a value, of every command.
const std::vector<ValueFlag>& AllValueFlags();
const std::string& UsageText();
// 0 done, 1 a failure; wrong usage throws command::Usage.
int RunCommand(const CommandLine& line);
