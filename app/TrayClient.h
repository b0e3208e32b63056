#pragma once

#include <string>

// The tray client: the main window with its notification icon and the set-up
// dialogs, until the user quits or the session ends. dataFolder ends in the
// path separator and is already the current directory. Returns the process's
// exit code.
int RunTrayClient(int& argc, char** argv, const std::string& dataFolder);
