#include "platform/Process.h"
#include "platform/CommandLine.h"
#include "platform/Paths.h"

#include <thread>
#include <type_traits>
#include <windows.h>
#if defined(__MINGW32__)
#include <pthread.h>
#endif

namespace platform {

namespace {

constexpr std::size_t OutputLimit = 64 * 1024;
constexpr DWORD PollMilliseconds = 20;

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

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out =
        text ? Utf8(std::filesystem::path(text)) : "System error " + std::to_string(code);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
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
    Handle inputRead, inputWrite, outputRead, outputWrite;
    if (!CreatePipe(&inputRead.Value, &inputWrite.Value, &inherit, 0) ||
        !CreatePipe(&outputRead.Value, &outputWrite.Value, &inherit, 0)) {
        result.StartError = ErrorText(GetLastError());
        return result;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(inputWrite.Value, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputRead.Value, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = inputRead.Value;
    startup.hStdOutput = outputWrite.Value;
    startup.hStdError = outputWrite.Value;

    std::wstring commandLine = Wide(WindowsCommandLine(request.Program, request.Arguments));
    const std::wstring program = Wide(request.Program);
    const std::wstring folder = Wide(request.WorkingDirectory);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        result.StartError = ErrorText(GetLastError());
        return result;
    }
    Handle process, thread;
    process.Value = info.hProcess;
    thread.Value = info.hThread;
    inputRead.Close();
    outputWrite.Close();
    result.Started = true;

    // Anonymous pipes block; a helper thread each keeps them moving while this
    // thread serves its window messages.
    std::string output;
    std::thread reader([&] {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(outputRead.Value, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            output.append(buffer, n);
            if (output.size() > OutputLimit)
                output.erase(0, output.size() - OutputLimit);
        }
    });
    std::thread writer([&] {
        std::size_t sent = 0;
        DWORD n = 0;
        while (sent < request.Input.size() &&
               WriteFile(inputWrite.Value, request.Input.data() + sent,
                         static_cast<DWORD>(request.Input.size() - sent), &n, nullptr))
            sent += n;
        inputWrite.Close();
    });

    DWORD exitCode = STILL_ACTIVE;
    for (;;) {
        if (request.ServePendingEvents)
            request.ServePendingEvents();
        WaitForSingleObject(process.Value, PollMilliseconds);
        if (!GetExitCodeProcess(process.Value, &exitCode) || exitCode != STILL_ACTIVE ||
            WaitForSingleObject(process.Value, 0) == WAIT_OBJECT_0)
            break;
        if (request.StopWaiting && request.StopWaiting())
            break;
    }
    result.Exited = WaitForSingleObject(process.Value, 0) == WAIT_OBJECT_0;
    // The program may have ended between the loop's look at its exit code and
    // its look at the handle: the code read then is STILL_ACTIVE.
    if (result.Exited && !GetExitCodeProcess(process.Value, &exitCode))
        exitCode = static_cast<DWORD>(-1);
    if (!result.Exited) {
        // The program is left running; the helpers must not wait for it.
        CancelSynchronousIo(WindowsThreadHandle(reader));
        CancelSynchronousIo(WindowsThreadHandle(writer));
    }
    reader.join();
    writer.join();
    result.ExitCode = static_cast<int>(exitCode);
    result.Output = std::move(output);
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
