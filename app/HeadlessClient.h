#pragma once

#include <string>

// The modes of emailClient that need no display. Each returns the process's
// exit code. dataFolder ends in the path separator and is already the current
// directory.

// Loads the settings, runs the schedule's start step and one forced
// transmission, and saves the settings. 0 when the transmission succeeded, 1
// otherwise.
int RunTransmitNow(const std::string& dataFolder);

// The start step and one tick of the daily schedule, without the force: the
// lines are transmitted only when more than a day has passed since the last
// transmission (never, while no transmission was ever made). The settings are
// saved only after a transmission. 0 when nothing was due or every line went
// out, 1 otherwise.
int RunTransmitDue(const std::string& dataFolder);

// The test e-mail to address. 0 when every mail went out, 1 otherwise.
int RunTestEmail(const std::string& dataFolder, const std::string& address);
