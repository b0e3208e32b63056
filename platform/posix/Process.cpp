#include "platform/Process.h"
#include "platform/ThreadPriority.h"
#include "platform/CommandLine.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr int kPollMilliseconds = 20;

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
    if (output.size() > kOutputLimit)
        output.erase(0, output.size() - kOutputLimit);
}

// Reads what is there without blocking into output, and into also when
// given; false once the other end is closed.
bool ReadAvailable(int fd, std::string& output, std::string* also) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            Keep(output, buffer, static_cast<std::size_t>(n));
            if (also)
                Keep(*also, buffer, static_cast<std::size_t>(n));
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
    Descriptor inputRead, inputWrite, outputRead, outputWrite, errorRead, errorWrite;
    if (!MakePipe(inputRead, inputWrite) || !MakePipe(outputRead, outputWrite) ||
        !MakePipe(errorRead, errorWrite)) {
        result.StartError = std::strerror(errno);
        return result;
    }

    FileActions actions;
    if (!request.WorkingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions.Actions, request.WorkingDirectory.c_str());
    posix_spawn_file_actions_adddup2(&actions.Actions, inputRead.Fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.Actions, outputWrite.Fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.Actions, errorWrite.Fd, STDERR_FILENO);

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
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A program that may have to be ended gets a process group of its own, so
    // that what it started ends with it and frees the pipes.
    const bool mayEnd = request.IdleLimitMilliseconds > 0 || request.NextInput ||
                        request.EndRequested;
    if (mayEnd) {
        posix_spawnattr_setpgroup(&attributes.Attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes.Attributes, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.Program.c_str()));
    for (const std::string& argument : request.Arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    auto spawn = [&] {
        return posix_spawn(&pid, request.Program.c_str(), &actions.Actions, &attributes.Attributes,
                           argv.data(), environ);
    };
    int spawnError = 0;
    if (request.Background) {
        // A child takes its priorities from the thread that starts it: a
        // thread of its own, lowered for good, starts the program, which so
        // runs at background priority from its first instruction, while this
        // thread stays as it is.
        std::thread starter([&] {
            MakeThreadBackground();
            spawnError = spawn();
        });
        starter.join();
    } else {
        spawnError = spawn();
    }
    inputRead.Close();
    outputWrite.Close();
    errorWrite.Close();
    if (spawnError != 0) {
        result.StartError = std::strerror(spawnError);
        return result;
    }
    result.Started = true;

    SetNonBlocking(outputRead.Fd);
    SetNonBlocking(errorRead.Fd);
    SetNonBlocking(inputWrite.Fd);

    // The piece of input on its way: a view into Input, or the last piece
    // NextInput gave.
    std::string piece;
    std::string_view pending = request.Input;
    bool inputComplete = !request.NextInput;
    bool abortInput = false;
    if (inputComplete && pending.empty())
        inputWrite.Close();

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastSign = Clock::now();
    bool endIt = false;

    for (;;) {
        if (request.ServePendingEvents)
            request.ServePendingEvents();

        pollfd fds[3];
        nfds_t count = 0;
        if (outputRead.Fd >= 0)
            fds[count++] = pollfd{outputRead.Fd, POLLIN, 0};
        if (errorRead.Fd >= 0)
            fds[count++] = pollfd{errorRead.Fd, POLLIN, 0};
        if (inputWrite.Fd >= 0)
            fds[count++] = pollfd{inputWrite.Fd, POLLOUT, 0};
        if (count > 0)
            ::poll(fds, count, kPollMilliseconds);
        else
            ::usleep(kPollMilliseconds * 1000);

        const std::size_t before = result.Output.size() + result.ErrorOutput.size();
        if (outputRead.Fd >= 0 && !ReadAvailable(outputRead.Fd, result.Output, nullptr))
            outputRead.Close();
        if (errorRead.Fd >= 0 && !ReadAvailable(errorRead.Fd, result.Output, &result.ErrorOutput))
            errorRead.Close();
        if (result.Output.size() + result.ErrorOutput.size() != before)
            lastSign = Clock::now();
        while (inputWrite.Fd >= 0) {
            if (pending.empty()) {
                if (inputComplete) {
                    inputWrite.Close();
                    break;
                }
                const InputStep step = request.NextInput(piece);
                if (step == InputStep::Abort) {
                    abortInput = true;
                    break;
                }
                inputComplete = step == InputStep::End;
                pending = step == InputStep::More ? std::string_view(piece) : std::string_view();
                continue;
            }
            const ssize_t n = WriteWithoutSigpipe(inputWrite.Fd, pending.data(), pending.size());
            if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                lastSign = Clock::now();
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
        if (abortInput) {
            result.InputAborted = true;
            endIt = true;
            break;
        }
        if (request.IdleLimitMilliseconds > 0 &&
            Clock::now() - lastSign > std::chrono::milliseconds(request.IdleLimitMilliseconds)) {
            result.TimedOut = true;
            endIt = true;
            break;
        }
        if (request.EndRequested && request.EndRequested()) {
            result.Stopped = true;
            endIt = true;
            break;
        }
        if (request.StopWaiting && request.StopWaiting())
            break;
    }
    if (endIt) {
        // The group first, then the program itself in case it left the group.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What the program wrote just before it ended; a helper it left behind may
    // hold the pipe open, so this takes only what is already there.
    if (outputRead.Fd >= 0)
        ReadAvailable(outputRead.Fd, result.Output, nullptr);
    if (errorRead.Fd >= 0)
        ReadAvailable(errorRead.Fd, result.Output, &result.ErrorOutput);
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
