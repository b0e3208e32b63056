/*
 * Picks the one folder that holds the program's data and explains the pick in words.
 * ChooseDataFolder tries the sources in order and returns at the first that applies, so an
 * explicit folder that fails is reported and not replaced by a later source. Paths from the caller
 * are made absolute; the per-user path is used as UserDataFolder gives it.
 */
#include "platform/DataFolder.h"

#include "platform/Paths.h"

#include <filesystem>
#include <system_error>

namespace platform {

namespace {

// An empty string would become the bare separator, so Absolute returns before this call on an
// error.
std::string WithDelimiter(std::string folder) {
    if (folder.empty() || folder.back() != PathDelimiter())
        folder += PathDelimiter();
    return folder;
}

std::string Absolute(const std::string& folder, std::error_code& ec) {
    const std::filesystem::path full = std::filesystem::absolute(FsPath(folder), ec);
    if (ec)
        return {};
    // Dots are resolved by text alone, without asking the disk about links: /a/b/../c becomes
    // /a/c.
    return WithDelimiter(Utf8(full.lexically_normal()));
}

} // namespace

DataFolderChoice ChooseDataFolder(const std::string& explicitFolder,
                                  const std::string& programFolder, bool create) {
    namespace fs = std::filesystem;
    DataFolderChoice choice;
    std::error_code ec;
    if (!explicitFolder.empty()) {
        choice.Source = DataFolderSource::CommandLine;
        if (!fs::is_directory(FsPath(explicitFolder), ec)) {
            choice.Error = "the data folder '" + explicitFolder + "' does not exist";
            return choice;
        }
        choice.Folder = Absolute(explicitFolder, ec);
        if (ec)
            choice.Error = "the data folder '" + explicitFolder + "': " + ec.message();
        return choice;
    }
    if (!programFolder.empty() && ProgramFolderWritable(programFolder)) {
        choice.Source = DataFolderSource::ProgramFolder;
        choice.Folder = Absolute(programFolder, ec);
        if (ec)
            choice.Error = "the program's folder '" + programFolder + "': " + ec.message();
        return choice;
    }
    choice.Source = DataFolderSource::UserFolder;
    const std::string user = UserDataFolder();
    if (user.empty()) {
        choice.Error = "the program's folder '" + programFolder +
                       "' is not writable and this user has no home folder for the data";
        return choice;
    }
    // Without create the path is returned even if nothing exists there yet; the caller must not
    // count on the folder.
    if (!create) {
        choice.Folder = user;
        return choice;
    }
    fs::create_directories(FsPath(user), ec);
    // create_directories returns false for a folder that already exists, so ec and a second look
    // decide instead of its result.
    if (ec || !fs::is_directory(FsPath(user), ec)) {
        choice.Error = "the data folder '" + user + "' cannot be created: " +
                       (ec ? ec.message() : std::string("a file of that name is in the way"));
        return choice;
    }
    choice.Folder = user;
    return choice;
}

std::string DescribeDataFolder(const DataFolderChoice& choice) {
    switch (choice.Source) {
    case DataFolderSource::CommandLine:
        return choice.Folder + " (from --data-dir)";
    case DataFolderSource::ProgramFolder:
        return choice.Folder + " (the program's folder)";
    case DataFolderSource::UserFolder:
        return choice.Folder + " (the user's data folder; the program's folder is not writable)";
    }
    return choice.Folder;
}

} // namespace platform
