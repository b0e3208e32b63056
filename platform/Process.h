#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// What a source of standard input says after each call.
enum class InputStep {
    More,  // piece holds the next part (it may be empty)
    End,   // the input is complete: it is closed
    Abort, // the input failed: the program is ended before it acts on a part
};

// One run of an outside program, started without a window and without a shell:
// each argument reaches the program as exactly one argument.
struct ProcessRequest {
    std::string Program;                // full path of the executable
    std::vector<std::string> Arguments; // after the program name
    std::string WorkingDirectory;       // empty: the caller's current directory
    std::string Input;                  // written to the program's standard input, then closed
    // When set, standard input comes from here instead of Input, piece by
    // piece as the program takes it, so that no more than a piece is held.
    std::function<InputStep(std::string& piece)> NextInput;
    // 0: no limit. A program that for this long takes no input, writes nothing
    // and does not end is taken for hung and ended (on POSIX with every
    // process it started).
    unsigned IdleLimitMilliseconds = 0;
    // Called before every look at the program while waiting, so a window thread
    // can keep serving its events.
    std::function<void()> ServePendingEvents;
    // Asked after each look; true ends the wait at once and leaves the program
    // running (the application is shutting down).
    std::function<bool()> StopWaiting;
    // The program runs at background priority from its first instruction on,
    // so that the machine's own programs go first (POSIX: nice 19 and the idle
    // disk class; Windows: the below-normal priority class).
    bool Background = false;
    // Asked after each look too; true ends the program (on POSIX with every
    // process it started) and the wait: the work it did is no longer wanted.
    std::function<bool()> EndRequested;
};

struct ProcessResult {
    bool Started = false;
    std::string StartError;    // why the program could not be started
    bool Exited = false;       // false when the wait was given up
    int ExitCode = -1;         // the exit code; for a program killed by a signal 128 + the signal
    bool TimedOut = false;     // ended after IdleLimitMilliseconds without a sign of life
    bool InputAborted = false; // ended because NextInput answered Abort
    bool Stopped = false;      // ended because EndRequested said so
    std::string Output;        // standard output and standard error, the last 64 KiB of them
    std::string ErrorOutput;   // standard error alone, its last 64 KiB
};

// Starts the program and waits until it ends (or StopWaiting says so, or it is
// ended as above). Every handle and descriptor of the run is closed, and an
// ended program reaped, before the call returns.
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
