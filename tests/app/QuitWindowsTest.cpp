// A Windows end request reaching the console program, emailClient.com, in a
// command-line run while its relay mailer hangs: the console's Ctrl+C (the one
// console event that Wine 8 delivers from one program to another; its
// Ctrl+Break fails with "invalid handle", and close, log-off and shutdown
// events cannot be sent) stops the transmission, the mailer is ended with it,
// the process has ended within the bound, the settings are saved with the
// schedule as it was, and the next run transmits.
#include "archive/EzipContainer.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Process.h"
#include "settings/Settings.h"

#include "OwnConsole.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

std::string Native(const char* path) {
    return test::U8String(fs::absolute(test::U8Path(path)).make_preferred());
}

std::wstring Wide(const std::string& utf8) {
    return test::U8Path(utf8).wstring();
}

// A quoted argument as the C runtime reads it back (none of these paths ends
// in a backslash or holds a quote).
std::wstring Quoted(const std::string& text) {
    return L"\"" + Wide(text) + L"\"";
}

// The test receives its own Ctrl+C too and must live on.
BOOL WINAPI KeepRunning(DWORD) {
    return TRUE;
}

bool ProcessGone(DWORD pid, DWORD waitMs) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return true;
    const bool ended = WaitForSingleObject(process, waitMs) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

TEST(QuitWindows, ACtrlCWhileTheMailerHangsEndsItAndTheRunSavesTheSettings) {
    test::TempDir dir;
    dir.Write("machine/run.log", "exposure\r\n");
    dir.Write("data/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=C\r\nSending Method=2\r\n"
              "[RECIPIENTS]\r\nAddress00 Active=0\r\n"
              "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                  dir.Path("machine") +
                  "\r\n[SMTP RELAY SERVER]\r\nServer Name=127.0.0.1:9\r\n"
                  "Alias Sender Address=relay@customer.example\r\n");
    const std::string data = dir.Path("data") + "\\";
    // Due since two days.
    LoadSettings(SettingsFileIn(data));
    Settings.LastDataSend = platform::Now() - 2;
    SaveSettings();
    Settings = TSettings{};
    LoadSettings(SettingsFileIn(data));
    const double lastDataSend = Settings.LastDataSend; // as the file holds it

    // A copy of the program with a mailer beside it that hangs.
    fs::create_directories(test::U8Path(dir.Path("app")));
    const std::string program = dir.Path("app\\emailClient.com");
    fs::copy_file(test::U8Path(Native(EMAILCLIENT_PROGRAM)), test::U8Path(program));
    fs::copy_file(test::U8Path(Native(EMAILCLIENT_STAND_IN_MAILER)),
                  test::U8Path(dir.Path("app\\blat.exe")));

    // The console events reach the processes of a console: the test makes one
    // of its own and shares it with the program.
    ASSERT_TRUE(test::AllocOwnConsole()) << GetLastError();
    ASSERT_TRUE(SetConsoleCtrlHandler(KeepRunning, TRUE));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE output =
        CreateFileW(Wide(dir.Path("output.txt")).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::wstring commandLine =
        Quoted(program) + L" --data-dir " + Quoted(data.substr(0, data.size() - 1)) +
        L" --transmit-now";
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(Wide(program).c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, nullptr, &startup,
                                        &info);
    CloseHandle(output);
    ASSERT_TRUE(started) << GetLastError();
    CloseHandle(info.hThread);

    // The mailer runs (it has said so) and hangs.
    const auto begin = std::chrono::steady_clock::now();
    while (!dir.Exists("data\\mailer.pid") &&
           WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!dir.Exists("data\\mailer.pid")) {
        TerminateProcess(info.hProcess, 99);
        CloseHandle(info.hProcess);
        FreeConsole();
        FAIL() << "the mailer did not start: " << dir.Read("output.txt");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const DWORD mailer = static_cast<DWORD>(std::stoul(dir.Read("data\\mailer.pid")));

    const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    EXPECT_TRUE(sent) << GetLastError();
    const auto asked = std::chrono::steady_clock::now();
    const bool ended =
        sent && WaitForSingleObject(info.hProcess, 60 * 1000) == WAIT_OBJECT_0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (!ended)
        TerminateProcess(info.hProcess, 99);
    DWORD exitCode = 0;
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hProcess);
    const bool mailerGone = ProcessGone(mailer, 3000);
    if (!mailerGone) {
        if (const HANDLE left = OpenProcess(PROCESS_TERMINATE, FALSE, mailer)) {
            TerminateProcess(left, 99);
            CloseHandle(left);
        }
    }
    SetConsoleCtrlHandler(KeepRunning, FALSE);
    // Wine's console host ends with its last client; kept, it would hold the
    // test runner's pipes long after this program ended.
    FreeConsole();

    EXPECT_TRUE(ended);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(exitCode, 1u);
    EXPECT_TRUE(mailerGone) << "the mailer still runs";
    const std::string said = dir.Read("output.txt");
    EXPECT_NE(said.find("The sending was stopped: the mailer was ended before it was done."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("The transmission was stopped: the program was asked to end"),
              std::string::npos)
        << said;
    EXPECT_NE(dir.Read("data\\emailClient.log").find("The transmission was stopped"),
              std::string::npos);
    // Saved, with the schedule as it was; the lock given up; the attachment
    // was finished before the sending began and stays whole; nothing else.
    Settings = TSettings{};
    LoadSettings(SettingsFileIn(data));
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, lastDataSend);
    EXPECT_EQ(platform::ReadLockNote(data + "emailClient.lock"), "");
    for (const auto& entry : fs::directory_iterator(test::U8Path(dir.Path("data")))) {
        const std::string name = test::U8String(entry.path().filename());
        EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
        if (entry.path().extension() == ".ezip") {
            EXPECT_EQ(CheckEzipFile(test::U8String(entry.path())), 0) << name;
        }
    }

    // The next run finds the day due and transmits (the mailer delivers).
    fs::remove(test::U8Path(dir.Path("data\\mailer.pid")));
    ASSERT_TRUE(SetEnvironmentVariableA("EMAILCLIENT_STAND_IN_MS", "0"));
    platform::ProcessRequest request;
    request.Program = program;
    request.Arguments = {"--data-dir", data, "--transmit-due"};
    request.IdleLimitMilliseconds = 60 * 1000;
    const platform::ProcessResult next = platform::RunProcess(request);
    SetEnvironmentVariableA("EMAILCLIENT_STAND_IN_MS", nullptr);
    EXPECT_EQ(next.ExitCode, 0) << next.Output;
    EXPECT_EQ(next.Output.find("Nothing was due."), std::string::npos) << next.Output;
    EXPECT_TRUE(dir.Exists("data\\mailer.pid"));
}

} // namespace
