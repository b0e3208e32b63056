#pragma once

#include <string>

// Where the program keeps its settings, log file, attachments and the relay
// mailer's files.
//
// The program's own folder, as every earlier installation had it, whenever
// the user who runs the program can create files there (a portable install, a
// build tree). A folder the user cannot write (a package under /usr, Program
// Files) sends the data to the platform's per-user folder instead: on Linux
// $XDG_CONFIG_HOME/emailClient (by default ~/.config/emailClient), on Windows
// %LOCALAPPDATA%\emailClient, created on first use. An explicit folder given
// on the command line overrides both.

namespace platform {

enum class DataFolderSource {
    CommandLine,   // the folder named with --data-dir
    ProgramFolder, // beside the program
    UserFolder,    // the per-user data folder of the platform
};

struct DataFolderChoice {
    std::string Folder; // absolute, ends in the path separator; empty on failure
    DataFolderSource Source = DataFolderSource::ProgramFolder;
    std::string Error; // why no folder could be used, when Folder is empty
};

// Applies the rule: explicitFolder (when not empty; it must exist), else
// programFolder when it is writable, else UserDataFolder(), created when
// missing and create is set. Never throws.
DataFolderChoice ChooseDataFolder(const std::string& explicitFolder,
                                  const std::string& programFolder, bool create = true);

// The per-user data folder of the platform, absolute, ending in the path
// separator; not created. Empty when the platform gives none (no home folder).
std::string UserDataFolder();

// Whether the process may keep its data in folder: it can create a file there
// (tried for real, so that root, ACLs and read-only mounts count as they
// are), and the folder is not one the system's package manager owns (on
// POSIX anything under /usr, which the file system hierarchy keeps free of
// data even where root could write it).
bool ProgramFolderWritable(const std::string& folder);

// One line for --help and the log: which folder is in use and why.
std::string DescribeDataFolder(const DataFolderChoice& choice);

} // namespace platform
