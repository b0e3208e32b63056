#pragma once

#include <string>

// The modes of emailClient that need no display. Each returns the process's
// exit code. dataFolder ends in the path separator and is already the current
// directory.

// Loads the settings, runs the transmission thread, forces one transmission
// and saves the settings. 0 when the transmission succeeded, 1 otherwise.
int RunTransmitNow(const std::string& dataFolder);

// The test e-mail to address. 0 when every mail went out, 1 otherwise.
int RunTestEmail(const std::string& dataFolder, const std::string& address);
