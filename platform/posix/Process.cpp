#include "platform/Process.h"
#include "platform/CommandLine.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

constexpr std::size_t OutputLimit = 64 * 1024;
constexpr int PollMilliseconds = 20;

class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }
    void Close() {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }
    int Fd = -1;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&Actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&Actions); }
    posix_spawn_file_actions_t Actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&Attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&Attributes); }
    posix_spawnattr_t Attributes;
};

bool MakePipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.Fd = fds[0];
    writeEnd.Fd = fds[1];
    return true;
}

void SetNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A program that stops reading its input must not kill us with SIGPIPE: the
// signal is held back for this thread during the write and swallowed if the
// write raised it.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t oldSet;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = error;
    return written;
}

void Keep(std::string& output, const char* data, std::size_t size) {
    output.append(data, size);
    if (output.size() > OutputLimit)
        output.erase(0, output.size() - OutputLimit);
}

// Reads what is there without blocking; false once the other end is closed.
bool ReadAvailable(int fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            Keep(output, buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace

ProcessResult RunProcess(const ProcessRequest& request) {
    ProcessResult result;
    Descriptor inputRead, inputWrite, outputRead, outputWrite;
    if (!MakePipe(inputRead, inputWrite) || !MakePipe(outputRead, outputWrite)) {
        result.StartError = std::strerror(errno);
        return result;
    }

    FileActions actions;
    if (!request.WorkingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions.Actions, request.WorkingDirectory.c_str());
    posix_spawn_file_actions_adddup2(&actions.Actions, inputRead.Fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.Actions, outputWrite.Fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.Actions, outputWrite.Fd, STDERR_FILENO);

    // The program starts with no signal blocked and SIGPIPE at its default,
    // whatever this thread has set up for itself.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes.Attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.Attributes, &defaults);
    posix_spawnattr_setflags(&attributes.Attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.Program.c_str()));
    for (const std::string& argument : request.Arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, request.Program.c_str(), &actions.Actions,
                                       &attributes.Attributes, argv.data(), environ);
    inputRead.Close();
    outputWrite.Close();
    if (spawnError != 0) {
        result.StartError = std::strerror(spawnError);
        return result;
    }
    result.Started = true;

    SetNonBlocking(outputRead.Fd);
    SetNonBlocking(inputWrite.Fd);
    std::size_t inputSent = 0;
    if (request.Input.empty())
        inputWrite.Close();

    for (;;) {
        if (request.ServePendingEvents)
            request.ServePendingEvents();

        pollfd fds[2];
        nfds_t count = 0;
        if (outputRead.Fd >= 0)
            fds[count++] = pollfd{outputRead.Fd, POLLIN, 0};
        if (inputWrite.Fd >= 0)
            fds[count++] = pollfd{inputWrite.Fd, POLLOUT, 0};
        if (count > 0)
            ::poll(fds, count, PollMilliseconds);
        else
            ::usleep(PollMilliseconds * 1000);

        if (outputRead.Fd >= 0 && !ReadAvailable(outputRead.Fd, result.Output))
            outputRead.Close();
        while (inputWrite.Fd >= 0) {
            const ssize_t n = WriteWithoutSigpipe(inputWrite.Fd, request.Input.data() + inputSent,
                                                  request.Input.size() - inputSent);
            if (n > 0) {
                inputSent += static_cast<std::size_t>(n);
                if (inputSent == request.Input.size())
                    inputWrite.Close();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            inputWrite.Close(); // the program closed its input
        }

        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        while (done < 0 && errno == EINTR)
            done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.Exited = true;
            result.ExitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                              : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                    : -1;
            break;
        }
        if (done < 0) {
            // Someone else reaped it; its code is lost.
            result.Exited = true;
            break;
        }
        if (request.StopWaiting && request.StopWaiting())
            break;
    }
    // What the program wrote just before it ended; a helper it left behind may
    // hold the pipe open, so this takes only what is already there.
    if (outputRead.Fd >= 0)
        ReadAvailable(outputRead.Fd, result.Output);
    return result;
}

std::string ExecutableFileName(const std::string& baseName) {
    return baseName;
}

std::string CommandLineRecord(const std::string& program,
                              const std::vector<std::string>& arguments) {
    return ShellCommandLine(program, arguments);
}

} // namespace platform
