#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// One run of an outside program, started without a window and without a shell:
// each argument reaches the program as exactly one argument.
struct ProcessRequest {
    std::string Program;                // full path of the executable
    std::vector<std::string> Arguments; // after the program name
    std::string WorkingDirectory;       // empty: the caller's current directory
    std::string Input;                  // written to the program's standard input, then closed
    // Called before every look at the program while waiting, so a window thread
    // can keep serving its events.
    std::function<void()> ServePendingEvents;
    // Asked after each look; true ends the wait at once and leaves the program
    // running (the application is shutting down).
    std::function<bool()> StopWaiting;
};

struct ProcessResult {
    bool Started = false;
    std::string StartError; // why the program could not be started
    bool Exited = false;    // false when the wait was given up
    int ExitCode = -1;      // the exit code; for a program killed by a signal 128 + the signal
    std::string Output;     // standard output and standard error, the last 64 KiB of them
};

// Starts the program and waits until it ends (or StopWaiting says so). Every
// handle and descriptor of the run is closed before the call returns.
ProcessResult RunProcess(const ProcessRequest& request);

// The file name of an executable with the given base name ("blat" -> "blat.exe"
// on Windows).
std::string ExecutableFileName(const std::string& baseName);

// The call as one line, for a record that the user may run again by hand:
// quoted for the system's command interpreter (a .bat line on Windows, a shell
// line elsewhere). Arguments must not hold line breaks.
std::string CommandLineRecord(const std::string& program,
                              const std::vector<std::string>& arguments);

} // namespace platform
