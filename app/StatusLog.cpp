/*
 * Writes status lines to one log file that the first line opens. The two setters only store their
 * text, so they take effect only when called before that line. WriteToLogFile then opens the file
 * and calls itself for the banner and the folder note before it writes the line it was given.
 */
#include "app/StatusLog.h"

#include "logfile/LogFiles.h"
#include "platform/Paths.h"
#include "settings/Identity.h"
#include "transmission/StatusReport.h"

#include <memory>
#include <mutex>

namespace {

std::unique_ptr<std::mutex> LogLock;
std::int32_t LogHandle = -1;
std::string LogFolder;
std::string LogFilePath;
std::string DataFolderNote;

} // namespace

void SetLogFolder(const std::string& folder) {
    LogFolder = folder;
}

void SetDataFolderNote(const std::string& note) {
    DataFolderNote = note;
}

int WriteToLogFile(const std::string& Text) {
    if (!LogLock) {
        LogLock = std::make_unique<std::mutex>();
        // The parts are joined as they stand: "/data/" gives "/data/emailClient.log", but "/data"
        // would give "/dataemailClient.log".
        LogFilePath =
            (LogFolder.empty() ? platform::ExecutableFolder() : LogFolder) + "emailClient.log";
        LogFileOpen(LogFilePath, true, true, false, false, true, true, true, 0, 2097152,
                    LogLock.get(), LogHandle);
        // LogLock is already set, so this nested call skips the block and just writes; were it set
        // later, the call would recurse without end.
        WriteToLogFile("--------------- EMAIL MACHINE CLIENT VERSION " +
                       GetFileVersionText(platform::ExecutablePath()) + " STARTED ---------------");
        if (!DataFolderNote.empty())
            WriteToLogFile("Data folder: " + DataFolderNote);
    }
    // A text from the settings must not be able to forge lines of the log.
    LogFileWrite(LogHandle, 0, 0, StatusLineText(Text), true);
    return 0;
}
