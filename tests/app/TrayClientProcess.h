#pragma once

// POSIX only: the program of this build started as the session starts the
// tray client, offscreen, on a data folder of the test's own.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace apptest {

// Starts it with its standard error in `errorsFile`; returns posix_spawn's
// result (0 once started, with the process in *pid), for the caller to
// assert on as its test needs.
inline int SpawnTrayClient(const std::string& data, const std::string& errorsFile, pid_t* pid) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string program = EMAILCLIENT_BINARY_DIR "/app/emailClient";
    std::vector<std::string> args = {program, "--data-dir", data};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int result = posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

} // namespace apptest
