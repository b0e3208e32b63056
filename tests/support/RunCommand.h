#pragma once

// POSIX only: runs a shell command line for the tests that start real
// programs, with its standard error merged into the output.

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace test {

struct RunResult {
    int ExitCode = -1; // -1 when the command could not start or did not exit
    std::string Output;
};

inline RunResult RunCommand(const std::string& command) {
    RunResult r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        r.Output.append(buffer.data(), n);
    const int status = pclose(pipe);
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Single quotes for the shell; the tests' paths hold none.
inline std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

} // namespace test
