#pragma once

#include <string>

// The log file of the status lines, emailClient.log in the data folder. Opened
// on the first line, which it precedes with a banner naming the version.

// The folder of the log file, ending in the separator: the data folder, set
// once where the program chooses it; the executable's folder unless set
// before the first line.
void SetLogFolder(const std::string& folder);

// Which data folder is in use and why; the line after the banner tells it.
void SetDataFolderNote(const std::string& note);

// Appends Text to the log file. Returns 0 in every case: the writer swallows
// its file errors, and a line that cannot be written is lost.
int WriteToLogFile(const std::string& Text);
