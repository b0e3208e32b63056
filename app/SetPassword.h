#pragma once

#include "setup/PasswordHash.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// emailClient --set-password recipient-unlock|partner-address
//
// Sets one of the set-up dialog's expected passwords: the new password is read
// twice without echo, and its salted hash is stored in the settings file at
// IniPath. Entering nothing twice removes the password, so that nothing
// unlocks. 0 when stored, 1 when not (mismatch, no input, file refused), 2 for
// an unknown password name. Messages go to the standard error stream. Only
// the one key is written, over the file as it is at that moment; the caller
// holds the data folder's lock.
int RunSetPassword(const std::string& IniPath, const std::string& Which);

// The same with the line reader, message stream and hash iteration count given
// (see platform::ReadHiddenLine for the reader's contract).
using THiddenLineReader = std::function<bool(const std::string& prompt, std::string& line)>;
int RunSetPassword(const std::string& IniPath, const std::string& Which,
                   const THiddenLineReader& ReadLine, std::FILE* Messages,
                   std::uint32_t Iterations = DefaultPasswordIterations);
