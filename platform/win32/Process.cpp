#include "platform/Process.h"
#include "platform/CommandLine.h"
#include "platform/Paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <windows.h>

#include "WindowsText.h"
#if defined(__MINGW32__)
#include <pthread.h>
#endif

namespace platform {

namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr DWORD kPollMilliseconds = 20;
// After the program ends, how long its last output may take to arrive.
constexpr int kDrainMilliseconds = 2000;

class Handle {
public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    void Close() {
        if (Value != nullptr && Value != INVALID_HANDLE_VALUE)
            CloseHandle(Value);
        Value = nullptr;
    }
    HANDLE Value = nullptr;
};

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The Windows handle of a running std::thread: the native handle itself where
// the C++ runtime builds on Windows threads, the handle behind the pthread
// where it builds on winpthreads (mingw's posix thread model). A template, so
// that only the branch of the runtime at hand is compiled.
template <class Thread> HANDLE WindowsThreadHandle(Thread& thread) {
    using Native = typename Thread::native_handle_type;
    if constexpr (std::is_convertible_v<Native, HANDLE>) {
        return thread.native_handle();
    } else {
        return static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
    }
}

} // namespace

ProcessResult RunProcess(const ProcessRequest& request) {
    ProcessResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle inputRead, inputWrite, outputRead, outputWrite, errorRead, errorWrite;
    if (!CreatePipe(&inputRead.Value, &inputWrite.Value, &inherit, 0) ||
        !CreatePipe(&outputRead.Value, &outputWrite.Value, &inherit, 0) ||
        !CreatePipe(&errorRead.Value, &errorWrite.Value, &inherit, 0)) {
        result.StartError = win32::SystemErrorText(GetLastError());
        return result;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(inputWrite.Value, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputRead.Value, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errorRead.Value, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = inputRead.Value;
    startup.hStdOutput = outputWrite.Value;
    startup.hStdError = errorWrite.Value;

    std::wstring commandLine = Wide(WindowsCommandLine(request.Program, request.Arguments));
    const std::wstring program = Wide(request.Program);
    const std::wstring folder = Wide(request.WorkingDirectory);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            (request.Background ? BELOW_NORMAL_PRIORITY_CLASS : 0),
                        nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        result.StartError = win32::SystemErrorText(GetLastError());
        return result;
    }
    Handle process, thread;
    process.Value = info.hProcess;
    thread.Value = info.hThread;
    inputRead.Close();
    outputWrite.Close();
    errorWrite.Close();
    result.Started = true;

    // Anonymous pipes block; a helper thread each keeps them moving while this
    // thread serves its window messages. They share the outputs under the
    // mutex, and note each sign of life in lastSign.
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> lastSign{Clock::now().time_since_epoch().count()};
    std::mutex outputMutex;
    std::string output;
    std::string errorOutput;
    auto keep = [](std::string& text, const char* data, DWORD n) {
        text.append(data, n);
        if (text.size() > kOutputLimit)
            text.erase(0, text.size() - kOutputLimit);
    };
    // Set when the caller stops waiting; the helpers then give up their pipes.
    std::atomic<bool> abandoned{false};
    std::atomic<int> helpersRunning{3};
    auto readAll = [&](HANDLE pipe, bool isError) {
        char buffer[4096];
        DWORD n = 0;
        while (!abandoned && ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            lastSign = Clock::now().time_since_epoch().count();
            std::lock_guard<std::mutex> lock(outputMutex);
            keep(output, buffer, n);
            if (isError)
                keep(errorOutput, buffer, n);
        }
    };
    std::thread reader([&] {
        readAll(outputRead.Value, false);
        --helpersRunning;
    });
    std::thread errorReader([&] {
        readAll(errorRead.Value, true);
        --helpersRunning;
    });
    std::atomic<bool> inputAborted{false};
    // NextInput runs on this helper thread while the caller's thread waits.
    std::thread writer([&] {
        auto writeAll = [&](const std::string& data) {
            std::size_t sent = 0;
            DWORD n = 0;
            while (sent < data.size()) {
                if (abandoned)
                    return false;
                const DWORD chunk =
                    static_cast<DWORD>(std::min<std::size_t>(data.size() - sent, 1 << 16));
                if (!WriteFile(inputWrite.Value, data.data() + sent, chunk, &n, nullptr))
                    return false;
                sent += n;
                lastSign = Clock::now().time_since_epoch().count();
            }
            return true;
        };
        if (request.NextInput) {
            std::string piece;
            for (;;) {
                const InputStep step = request.NextInput(piece);
                if (step == InputStep::Abort) {
                    // Ended before it sees the end of its input, so that it
                    // never acts on a part.
                    inputAborted = true;
                    TerminateProcess(process.Value, 1);
                    break;
                }
                if (step == InputStep::End || !writeAll(piece))
                    break;
            }
        } else {
            writeAll(request.Input);
        }
        inputWrite.Close();
        --helpersRunning;
    });

    DWORD exitCode = STILL_ACTIVE;
    bool ended = false;
    for (;;) {
        if (request.ServePendingEvents)
            request.ServePendingEvents();
        WaitForSingleObject(process.Value, kPollMilliseconds);
        if (inputAborted) {
            ended = true;
            break;
        }
        if (!GetExitCodeProcess(process.Value, &exitCode) || exitCode != STILL_ACTIVE ||
            WaitForSingleObject(process.Value, 0) == WAIT_OBJECT_0)
            break;
        const Clock::duration idle =
            Clock::now().time_since_epoch() - Clock::duration(lastSign.load());
        if (request.IdleLimitMilliseconds > 0 &&
            idle > std::chrono::milliseconds(request.IdleLimitMilliseconds)) {
            TerminateProcess(process.Value, 1);
            result.TimedOut = true;
            ended = true;
            break;
        }
        if (request.EndRequested && request.EndRequested()) {
            TerminateProcess(process.Value, 1);
            result.Stopped = true;
            ended = true;
            break;
        }
        if (request.StopWaiting && request.StopWaiting())
            break;
    }
    if (ended)
        WaitForSingleObject(process.Value, 5000);
    result.InputAborted = inputAborted;
    result.Exited = !ended && WaitForSingleObject(process.Value, 0) == WAIT_OBJECT_0;
    // The program may have ended between the loop's look at its exit code and
    // its look at the handle: the code read then is STILL_ACTIVE.
    if (result.Exited && !GetExitCodeProcess(process.Value, &exitCode))
        exitCode = static_cast<DWORD>(-1);
    if (result.Exited) {
        // What it wrote last is still in the pipes, and the readers take it
        // to the end; but something the program started may hold the pipes
        // open long after it ended, and that is not waited for.
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kDrainMilliseconds);
        while (helpersRunning > 0 && Clock::now() < until)
            Sleep(10);
    }
    if (helpersRunning > 0) {
        // The program is left running, or something it started holds the
        // pipes; the helpers must not wait for it. A cancel reaches only a
        // call already under way: a helper that was not yet in its ReadFile
        // would block there until the program ends, so cancel until all are out.
        abandoned = true;
        while (helpersRunning > 0) {
            CancelSynchronousIo(WindowsThreadHandle(reader));
            CancelSynchronousIo(WindowsThreadHandle(errorReader));
            CancelSynchronousIo(WindowsThreadHandle(writer));
            Sleep(10);
        }
    }
    reader.join();
    errorReader.join();
    writer.join();
    result.ExitCode = static_cast<int>(exitCode);
    result.Output = std::move(output);
    result.ErrorOutput = std::move(errorOutput);
    return result;
}

std::string ExecutableFileName(const std::string& baseName) {
    return baseName + ".exe";
}

std::string CommandLineRecord(const std::string& program,
                              const std::vector<std::string>& arguments) {
    return BatchCommandLine(program, arguments);
}

} // namespace platform
