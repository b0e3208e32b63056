// The program's command-line modes that need no window, run as the real
// program: --transmit-due against a loopback SMTP server, the data folder's
// lock, the container commands, and the data folder rule of an installed
// program. POSIX-only (fork, exec, dropping root).
#include "RunCommand.h"
#include "ScopedLocale.h"
#include "TempDir.h"
#include "TestPeers.h"

#include "app/ContainerCommand.h"
#include "app/DataFolderLock.h"
#include "platform/Clock.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// An absolute path is needed here, because RunProgram changes to / before it starts the program
// and a relative one would be looked up from there.
const std::string kProgram = std::string(EMAILCLIENT_BINARY_DIR) + "/app/emailClient";

using test::Quote;
using test::RunResult;

// The arguments go to a shell as they stand. Callers must put Quote around every path themselves,
// and in return they may add shell syntax such as the "< /dev/null" of the --set-password run.
RunResult RunProgram(const std::string& arguments) {
    return test::RunCommand("cd / && " + Quote(kProgram) + " " + arguments);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A single machine whose one folder holds a log; its mail goes to one
// recipient and the status server through the machine account at port.
void WriteSettings(const test::TempDir& dir, const std::string& data, int port,
                   double lastDataSend) {
    dir.Write("machine/run.log", "exposure\r\n");
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before LoadSettings below reads it. The folder must exist already, since an ofstream
    // creates none, and data must end in a slash because the file name is simply appended.
    std::ofstream(data + "emailClient.ini", std::ios::binary)
        << "[GENERAL]\r\nCustomer Name=C\r\nSending Method=0\r\nClient Type=0\r\n"
           "[RECIPIENTS]\r\nAddress00 Active=1\r\nAddress00 Email=r@example.com\r\n"
           "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00="
        << dir.Path("machine") << "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" << port
        << "\r\nTLS=off\r\n";
    // Never transmitted: the file has no time at all. (A stored 0 reads back
    // as a day in 1999 where the short date has two-digit years.)
    if (lastDataSend == 0)
        return;
    // The date goes in through the settings code itself, so this helper need not know how a date
    // is written. Loading first keeps the values written above, as SaveSettings writes from the
    // global Settings of the test process.
    LoadSettings(data + "emailClient.ini");
    Settings.LastDataSend = lastDataSend;
    SaveSettings();
}

// Loading replaces the global Settings of the test process. The program under test runs in a
// process of its own, so the value returned is what that program left on disk, not what
// WriteSettings put in memory.
double StoredLastDataSend(const std::string& data) {
    LoadSettings(data + "emailClient.ini");
    return Settings.LastDataSend;
}

// Waits for a started child, at most limitSeconds: a child that hangs (on a
// lock never released, say) is killed and the wait fails instead of holding
// the suite until ctest's time-out. The exit code, or -1.
int WaitForChild(pid_t child, double limitSeconds = 60) {
    // The steady clock does not jump when the system time is set, so the limit holds. The limit is
    // turned into whole milliseconds: 60 becomes 60000, and a fraction such as 0.5 becomes 500.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(limitSeconds * 1000));
    int status = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, which falls through to the
        // deadline check and the short sleep below. A child ended by a signal has no exit code and
        // is reported as -1.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) {
            ADD_FAILURE() << "waitpid failed";
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // This wait may block, since SIGKILL cannot be ignored. It reaps the child so that no
            // zombie is left behind for the rest of the suite.
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the program did not end within " << limitSeconds << " s";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Each case gets its own folder and server, so neither a saved date nor a counted mail carries
// over to the next one. The outcome is checked in four places: exit code, output, mails received
// and log, and then the stored date.
TEST(TransmitDue, TransmitsOnlyWhenTheDailyRuleSaysSo) {
    // Times are counted in days: 0.5 is twelve hours, and 1.01 is one day and about 14 minutes,
    // which puts that case clearly past the full day.
    const double now = platform::Now();
    struct Case {
        const char* name;
        double lastDataSend;
        // When false, the settings name a closed port instead of the server's. The server object
        // still exists, and its mail count must then stay at 0.
        bool serverListens;
        int exitCode;
        // A transmission makes two mails here, one to the single active recipient and one to the
        // status server.
        size_t mails;
        const char* says;
        // Whether the text in says must also be in the log file. It is compared for equality, so a
        // text that turns up in the log against expectation fails too: "Nothing was due." belongs
        // to the output alone.
        bool logged;
    } cases[] = {
        {"never transmitted: only a forced transmission starts", 0, true, 0, 0,
         "There was never data transmitted from this account!", true},
        {"half a day ago: not due", now - 0.5, true, 0, 0, "Nothing was due.", false},
        {"a day and more ago: due", now - 1.01, true, 0, 2,
         "Successfully send Data to r@example.com", true},
        {"clock set back: due", now + 2, true, 0, 2, "Successfully send Data to r@example.com",
         true},
        {"due, the server is down", now - 2, false, 1, 0,
         "An Error occured while sending Email to r@example.com", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        TSmtpTestServer server({"--auth", "none"});
        const std::string data = dir.Path("data") + "/";
        fs::create_directories(data);
        WriteSettings(dir, data, c.serverListens ? server.Port() : ClosedPort(), c.lastDataSend);
        // With a date of 0 WriteSettings returns before it saves, so there is no saved file to
        // compare with later.
        const std::string before =
            c.lastDataSend != 0 ? dir.Read("data/emailClient.eIni") : std::string();

        const RunResult run = RunProgram("--data-dir " + Quote(data) + " --transmit-due");
        EXPECT_EQ(run.ExitCode, c.exitCode) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.says)) << run.Output;
        EXPECT_EQ(server.Mails().size(), c.mails);
        EXPECT_EQ(Has(dir.Read("data/emailClient.log"), c.says), c.logged);
        // Only the first two cases get here: a run that succeeded and sent nothing. For the
        // half-day case the saved settings must be the same byte for byte.
        if (c.exitCode == 0 && c.mails == 0) {
            EXPECT_TRUE(c.lastDataSend == 0 || dir.Read("data/emailClient.eIni") == before)
                << "nothing to save";
        } else {
            // Failed or not, a transmission moves the schedule on.
            EXPECT_NEAR(StoredLastDataSend(data), platform::Now(), 0.01);
        }
    }
}

// A file the machine software holds locked (here: one that opens and fails
// every read) is left out with a red line naming it; the mails go out with
// everything else, and the run exits 1: something was left out.
TEST(TransmitNow, AFileThatCannotBeReadIsLeftOutAndTheRunFails) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none"});
    const std::string data = dir.Path("data") + "/";
    fs::create_directories(data);
    // Half a day ago is not due by the daily rule, so the two mails expected below show that
    // --transmit-now sends regardless of it.
    WriteSettings(dir, data, server.Port(), platform::Now() - 0.5);
    // /proc/self/mem opens, but a read from its start fails because nothing is mapped at address
    // 0. The link resolves to the memory of whichever process opens it, here the program's own.
    fs::create_symlink("/proc/self/mem", dir.Path("machine/locked.log"));
    dir.Write("machine/z.log", "after the locked one\r\n");

    const RunResult run = RunProgram("--data-dir " + Quote(data) + " --transmit-now");
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    const std::string says = "Cannot read file \"" + dir.Path("machine/locked.log") + "\"";
    EXPECT_TRUE(Has(run.Output, says)) << run.Output;
    // The folder was packed to its end, past the file left out.
    EXPECT_TRUE(Has(run.Output, "Adding Folder " + dir.Path("machine") + " to ")) << run.Output;
    EXPECT_TRUE(Has(run.Output, "Successfully send Data to r@example.com")) << run.Output;
    EXPECT_EQ(server.Mails().size(), 2u);
    EXPECT_TRUE(Has(dir.Read("data/emailClient.log"), says));
}

// What the settings reader has to say about the file reaches the output and
// the log of a command-line run, as it reaches the tray client's window: a
// date of the last transmission that cannot be read makes a transmission due,
// and says so.
TEST(SettingsNotices, ReachTheOutputAndTheLogOfCommandLineRuns) {
    const char* const notice = "The date of the last transmission \"not a date\" in the settings "
                               "could not be read: a transmission is due now.";
    const struct {
        std::vector<std::string> args;
        // The transmission modes send to the recipient and the status server, the test mail goes
        // to its one address.
        size_t mails;
    } modes[] = {
        {{"--transmit-due"}, 2}, {{"--transmit-now"}, 2}, {{"--test-email", "t@example.com"}, 1}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.args[0]);
        test::TempDir dir;
        TSmtpTestServer server({"--auth", "none"});
        const std::string data = dir.Path("data") + "/";
        fs::create_directories(data);
        // A date of 0 leaves the file just as WriteSettings wrote it, so the text edit below works
        // on known content.
        WriteSettings(dir, data, server.Port(), 0);
        std::string ini = dir.Read("data/emailClient.ini");
        // The new key has to land in the first section. The file begins with "[GENERAL]", so the
        // first line break is found at 9 and the key goes in at 11, directly under the section
        // header.
        ini.insert(ini.find("\r\n") + 2, "Last Data Send=not a date\r\n");
        std::ofstream(data + "emailClient.ini", std::ios::binary) << ini;
        std::string arguments = "--data-dir " + Quote(data);
        for (const std::string& a : m.args)
            arguments += " " + Quote(a);
        const RunResult run = RunProgram(arguments);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_TRUE(Has(run.Output, notice)) << run.Output;
        const std::string log = dir.Read("data/emailClient.log");
        EXPECT_TRUE(Has(log, notice)) << log;
        EXPECT_EQ(server.Mails().size(), m.mails);
    }
}

// Holds a data folder's lock as a tray client or a command-line run would.
struct THolder {
    // The lock lasts as long as the holder: destroying the object frees the folder for a waiting
    // program.
    platform::FileLock Lock;
    THolder(const std::string& data, TLockRole role) {
        // GiveUp makes a folder that is already held fail the test at once instead of blocking it.
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(LockDataFolder(Lock, data, role, TLockWait::GiveUp, nullptr).Result,
                  TLockOutcome::Held);
    }
};

TEST(DataFolderLock, ARunningTrayClientKeepsTheCommandLineRunsOut) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none"});
    const std::string data = dir.Path("data") + "/";
    fs::create_directories(data);
    // Two days ago is due, so when --transmit-due sends nothing below, the reason is the lock and
    // not the schedule.
    WriteSettings(dir, data, server.Port(), platform::Now() - 2);
    // The lock is held by the test process itself until the end of the test, which is why the
    // messages are expected to name getpid() as the tray client's process.
    THolder tray(data, TLockRole::TrayClient);
    const std::string holder = "the tray client (process " + std::to_string(getpid()) + ")";

    const RunResult due = RunProgram("--data-dir " + Quote(data) + " --transmit-due");
    EXPECT_EQ(due.ExitCode, 0) << "the tray client keeps the schedule: no failure";
    EXPECT_TRUE(Has(due.Output, holder + " uses the data folder " + data)) << due.Output;
    EXPECT_TRUE(Has(due.Output, "nothing was transmitted")) << due.Output;

    const RunResult now = RunProgram("--data-dir " + Quote(data) + " --transmit-now");
    EXPECT_EQ(now.ExitCode, 1);
    EXPECT_TRUE(Has(now.Output, holder + " uses the data folder")) << now.Output;
    EXPECT_TRUE(Has(now.Output, "Force Transmission")) << now.Output;

    const RunResult test = RunProgram("--data-dir " + Quote(data) + " --test-email t@example.com");
    EXPECT_EQ(test.ExitCode, 1) << test.Output;
    EXPECT_TRUE(server.Mails().empty());

    const std::string settings = dir.Read("data/emailClient.eIni");
    // Standard input is empty, so a run that wrongly got as far as reading a password would meet
    // the end of input instead of waiting at a prompt.
    const RunResult password =
        RunProgram("--data-dir " + Quote(data) + " --set-password recipient-unlock < /dev/null");
    EXPECT_EQ(password.ExitCode, 1) << password.Output;
    EXPECT_TRUE(Has(password.Output, holder + " uses the data folder")) << password.Output;
    // The refused run must leave the stored settings untouched, which the copy taken just before
    // it shows.
    EXPECT_EQ(dir.Read("data/emailClient.eIni"), settings);
    EXPECT_FALSE(fs::exists(data + "emailClient.log")) << "none of them started work";
}

TEST(DataFolderLock, TransmitNowAndTestEmailWaitForACommandLineRunTransmitDueLeavesItTheWork) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none"});
    const std::string data = dir.Path("data") + "/";
    fs::create_directories(data);
    WriteSettings(dir, data, server.Port(), platform::Now() - 2);
    // Held through a pointer so that the lock can be released in the middle of the test, while a
    // child is waiting for it.
    auto other = std::make_unique<THolder>(data, TLockRole::Headless);

    const RunResult due = RunProgram("--data-dir " + Quote(data) + " --transmit-due");
    EXPECT_EQ(due.ExitCode, 0) << due.Output;
    EXPECT_TRUE(Has(due.Output,
                    "emailClient from the command line (process " + std::to_string(getpid()) + ")"))
        << due.Output;
    EXPECT_TRUE(server.Mails().empty());

    // --transmit-now and --test-email say that they wait, and they do.
    const struct {
        std::vector<std::string> args;
        size_t mails; // what the run sends once the folder is free
    } modes[] = {{{"--transmit-now"}, 2}, {{"--test-email", "t@example.com"}, 1}};
    // The running total over both modes, since they share one server: 0 before the first, 2 after
    // --transmit-now, 3 after --test-email.
    size_t mails = 0;
    for (const auto& m : modes) {
        SCOPED_TRACE(m.args[0]);
        // The first round still has the lock taken for --transmit-due above. It is released at the
        // end of that round, so the second must take it again before its child starts.
        if (!other)
            other = std::make_unique<THolder>(data, TLockRole::Headless);
        const std::string out = dir.Path("now.txt");
        // RunProgram returns only when the program has ended. Here the test has to look at the
        // program while it waits and then release the lock, so it starts the child itself.
        const pid_t now = fork();
        if (now == 0) {
            // Truncating matters: the file is used for both modes, and the waiting message left by
            // the first would otherwise satisfy the check for the second.
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<const char*> argv = {kProgram.c_str(), "--data-dir", data.c_str()};
            for (const std::string& a : m.args)
                argv.push_back(a.c_str());
            // execv finds the end of the argument list by this null pointer. The other pointers
            // refer to strings that outlive the vector, so none of them dangles.
            argv.push_back(nullptr);
            execv(kProgram.c_str(), const_cast<char* const*>(argv.data()));
            // Reached only if execv failed. _exit skips the exit handlers and buffered output that
            // the child copied from the test process, and 127 is the code shells use for a command
            // that was not found.
            _exit(127);
        }
        // A failed fork gives -1, which must not reach waitpid: there it would mean any child.
        ASSERT_GT(now, 0);
        bool told = false;
        // Polls for up to five seconds, 100 times 50 ms, and stops as soon as the message is
        // there.
        for (int i = 0; i < 100 && !told; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            told = Has(dir.Read("now.txt"), "Waiting for emailClient from the command line");
        }
        EXPECT_TRUE(told) << dir.Read("now.txt");
        // Seeing the message does not prove that the program really waits. After another half
        // second it must still be running and must have sent nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int status = 0;
        // A return of 0 means the child is still running. Had it ended, this call would have
        // reaped it and WaitForChild below would fail as well.
        EXPECT_EQ(waitpid(now, &status, WNOHANG), 0) << "ended while the folder was held";
        EXPECT_EQ(server.Mails().size(), mails);

        other.reset();
        EXPECT_EQ(WaitForChild(now), 0) << dir.Read("now.txt");
        mails += m.mails;
        EXPECT_EQ(server.Mails().size(), mails);
    }
}

// Whatever stands in place of the lock file is never followed or written
// through: a link to another file, a dangling link, a pipe, a folder.
TEST(DataFolderLock, ALinkOrNonRegularFileInPlaceOfTheLockIsRefused) {
    struct Case {
        const char* name;
        // Puts the obstacle at the path lock. The folder is passed along for the case that needs a
        // second file, or a second path, as the target of its link.
        std::function<void(const std::string& lock, const test::TempDir& dir)> plant;
        const char* says;
    } cases[] = {
        {"link to a file",
         [](const std::string& lock, const test::TempDir& dir) {
             dir.Write("victim.txt", "keep me");
             fs::create_symlink(dir.Path("victim.txt"), lock);
         },
         "is a symbolic link, which is not followed"},
        {"dangling link",
         [](const std::string& lock, const test::TempDir& dir) {
             // The target does not exist. Opening the lock through this link with permission to
             // create would make created.txt, whose absence is checked after the runs.
             fs::create_symlink(dir.Path("created.txt"), lock);
         },
         "is a symbolic link, which is not followed"},
        {"pipe", [](const std::string& lock, const test::TempDir&) { mkfifo(lock.c_str(), 0644); },
         "is not a regular file"},
        {"folder",
         [](const std::string& lock, const test::TempDir&) { fs::create_directory(lock); },
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        TSmtpTestServer server({"--auth", "none"});
        const std::string data = dir.Path("data") + "/";
        fs::create_directories(data);
        WriteSettings(dir, data, server.Port(), platform::Now() - 2);
        const std::string lock = data + "emailClient.lock";
        c.plant(lock, dir);
        // Both modes meet the same obstacle one after the other, so the second run also shows that
        // the first did not clear it away.
        for (const char* mode : {"--transmit-now", "--transmit-due"}) {
            const RunResult run = RunProgram("--data-dir " + Quote(data) + " " + mode);
            // --transmit-due fails here too. That differs from a folder held by another run, where
            // it exits 0 because someone else does the work.
            EXPECT_EQ(run.ExitCode, 1) << mode << run.Output;
            EXPECT_TRUE(Has(run.Output, "the lock file " + lock + " " + c.says)) << run.Output;
        }
        EXPECT_TRUE(server.Mails().empty());
        EXPECT_FALSE(fs::exists(dir.Path("created.txt")));
        // Only the first case creates this file. For that case its content shows that nothing was
        // written through the link.
        if (fs::exists(dir.Path("victim.txt"))) {
            EXPECT_EQ(dir.Read("victim.txt"), "keep me");
        }
    }
}

// --- The container commands -------------------------------------------------------

// A ZIP archive of a few kilobytes made by Python's zipfile.
std::string MakeZip(const test::TempDir& dir, const std::string& name) {
    const std::string path = dir.Path(name);
    // zipfile stores entries uncompressed by default, so the 5000 and 768 bytes of content remain
    // and the archive spans more than 57 blocks of 101 bytes. The second entry contains every byte
    // value. The path is passed as an argument, so it needs no escaping inside the script.
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                               "    z.writestr(\"a.log\", \"x\" * 5000)\n"
                               "    z.writestr(\"b/c.txt\", bytes(range(256)) * 3)\n";
    EXPECT_EQ(std::system((std::string(EMAILCLIENT_TEST_PYTHON) + " -c " + Quote(script) + " " +
                           Quote(path))
                              .c_str()),
              0);
    return path;
}

TEST(ContainerCommands, EncodeAndDecodeRoundTripWithDefaultNames) {
    test::TempDir dir;
    const std::string zip = MakeZip(dir, "Line 1.zip");
    const std::string original = dir.Read("Line 1.zip");

    const RunResult encoded = RunProgram("--encode " + Quote(zip));
    ASSERT_EQ(encoded.ExitCode, 0) << encoded.Output;
    ASSERT_TRUE(dir.Exists("Line 1.ezip"));
    const std::string container = dir.Read("Line 1.ezip");
    // One byte is added per started block of 101 bytes, less one. For an archive of 6000 bytes,
    // (6000 + 100) / 101 gives 60 blocks, and the container has 6000 + 60 - 1 = 6059 bytes.
    EXPECT_EQ(container.size(), original.size() + (original.size() + 100) / 101 - 1);
    EXPECT_EQ(container[101], original[0]) << "the block's first byte follows it";

    // The default output of --decode is this same name, and an existing output is refused without
    // --force. With the original gone, the bytes compared below can only come from the container.
    fs::remove(zip);
    const RunResult decoded = RunProgram("--decode " + Quote(dir.Path("Line 1.ezip")));
    ASSERT_EQ(decoded.ExitCode, 0) << decoded.Output;
    EXPECT_EQ(dir.Read("Line 1.zip"), original);

    // An output named on the command line.
    const RunResult named =
        RunProgram("--decode " + Quote(dir.Path("Line 1.ezip")) + " " + Quote(dir.Path("out.zip")));
    EXPECT_EQ(named.ExitCode, 0) << named.Output;
    EXPECT_EQ(dir.Read("out.zip"), original);
}

TEST(ContainerCommands, AnExistingOutputIsReplacedOnlyWithForceAndNeverByItself) {
    test::TempDir dir;
    const std::string zip = MakeZip(dir, "a.zip");
    dir.Write("a.ezip", "keep me");

    const RunResult refused = RunProgram("--encode " + Quote(zip));
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_TRUE(Has(refused.Output, "already exists; use --force")) << refused.Output;
    EXPECT_EQ(dir.Read("a.ezip"), "keep me");

    const RunResult forced = RunProgram("--encode " + Quote(zip) + " --force");
    EXPECT_EQ(forced.ExitCode, 0) << forced.Output;
    EXPECT_NE(dir.Read("a.ezip"), "keep me");

    // The converter empties its target first: the input would be lost.
    const RunResult self = RunProgram("--decode " + Quote(dir.Path("a.ezip")) + " " +
                                      Quote(dir.Path("a.ezip")) + " --force");
    EXPECT_EQ(self.ExitCode, 1);
    EXPECT_TRUE(Has(self.Output, "is the input itself")) << self.Output;
    // The size is the one expected for a container of a.zip, so the refused run did not empty its
    // input.
    const auto n = fs::file_size(zip);
    EXPECT_EQ(fs::file_size(dir.Path("a.ezip")), n + (n + 100) / 101 - 1);
}

TEST(ContainerCommands, BadInputIsRefusedAndLeavesNoOutput) {
    test::TempDir dir;
    dir.Write("notes.zip", "this is not a zip archive at all");
    // 300 is a size a container can have (298 + 3 - 1), so this file passes the size check and is
    // refused for its content.
    dir.Write("text.ezip", std::string(300, 'q'));
    // 204 is a size no container has: 202 bytes in two blocks give 203, and 203 bytes in three
    // blocks give 205. Every multiple of 102 is skipped in this way.
    dir.Write("square.ezip", std::string(204, 'q'));
    dir.Write("empty.ezip", "");
    dir.Write("keep.zip", "old");
    struct Case {
        std::string arguments;
        // 1 where a file is refused, 2 where the command line itself is wrong.
        int exitCode;
        const char* says;
        // A name inside the test folder, or an empty string where the case has no output to look
        // for.
        const char* mustNotExist;
    } cases[] = {
        {"--encode " + Quote(dir.Path("missing.zip")), 1, "does not exist", "missing.ezip"},
        {"--encode " + Quote(dir.Path("notes.zip")), 1, "is not a ZIP archive", "notes.ezip"},
        {"--decode " + Quote(dir.Path("text.ezip")) + " " + Quote(dir.Path("keep.zip")) +
             " --force",
         1, "does not decode to a ZIP archive", "keep.zip.x"},
        {"--decode " + Quote(dir.Path("square.ezip")), 1, "impossible size", "square.zip"},
        {"--decode " + Quote(dir.Path("empty.ezip")), 1, "is empty", "empty.zip"},
        {"--decode " + Quote(dir.Path()), 1, "is not a file", ".zip"},
        {"--decode", 2, "needs a file", ""},
        {"--encode a.zip --decode b.ezip", 2, "only one mode at a time", ""},
        {"--transmit-now --force", 2, "--force belongs to --decode and --encode", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult run = RunProgram(c.arguments);
        EXPECT_EQ(run.ExitCode, c.exitCode) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.says)) << run.Output;
        if (c.mustNotExist[0]) {
            EXPECT_FALSE(dir.Exists(c.mustNotExist));
        }
    }
    EXPECT_EQ(dir.Read("keep.zip"), "old") << "a failed conversion keeps the old output";
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().string().find(".part-"), std::string::npos)
            << "temporary file left: " << entry.path();
}

// Only a regular file is ever replaced: a link (even one to nothing), a FIFO,
// a device or a folder in the output's place is refused, with --force too,
// and stays as it was.
TEST(ContainerCommands, AnOutputThatIsNotARegularFileIsNeverReplaced) {
    test::TempDir dir;
    const std::string zip = MakeZip(dir, "a.zip");
    ASSERT_EQ(RunProgram("--encode " + Quote(zip)).ExitCode, 0);
    dir.Write("victim.txt", "precious");
    fs::create_symlink(dir.Path("victim.txt"), dir.Path("link.out"));
    fs::create_symlink(dir.Path("nowhere.txt"), dir.Path("dangling.out"));
    ASSERT_EQ(mkfifo(dir.Path("fifo.out").c_str(), 0600), 0);
    fs::create_directory(dir.Path("folder.out"));
    std::vector<std::pair<std::string, const char*>> outputs = {
        {"link.out", "is a link"},
        {"dangling.out", "is a link"},
        {"fifo.out", "is a FIFO"},
        {"folder.out", "is a folder"},
    };
    // A device node of one's own (a copy of /dev/null) needs root.
    if (geteuid() == 0 && mknod(dir.Path("device.out").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        outputs.push_back({"device.out", "is a device"});
    else
        ADD_FAILURE() << "no device node: run as root";
    for (const auto& [name, says] : outputs) {
        for (const char* force : {"", " --force"}) {
            for (const char* mode : {"--decode a.ezip", "--encode a.zip"}) {
                SCOPED_TRACE(std::string(mode) + " " + name + force);
                // Both mode names are 8 characters long, so the input name starts at 9, after the
                // space: "--decode a.ezip" gives "a.ezip" here and "--decode" from substr(0, 8).
                const std::string input = dir.Path(std::string(mode).substr(9));
                const RunResult run = RunProgram(std::string(mode).substr(0, 8) + " " +
                                                 Quote(input) + " " + Quote(dir.Path(name)) + force);
                EXPECT_EQ(run.ExitCode, 1) << run.Output;
                EXPECT_TRUE(Has(run.Output, std::string("exists and ") + says)) << run.Output;
                // symlink_status looks at the link itself. status would follow link.out to
                // victim.txt and report a regular file although nothing had been replaced.
                const auto status = fs::symlink_status(dir.Path(name));
                EXPECT_NE(status.type(), fs::file_type::regular);
            }
        }
    }
    EXPECT_EQ(dir.Read("victim.txt"), "precious");
    EXPECT_FALSE(fs::exists(dir.Path("nowhere.txt")));
    EXPECT_TRUE(fs::is_fifo(dir.Path("fifo.out")));
}

// --decode takes only a container of a ZIP archive, and --encode does not
// wrap a container a second time.
TEST(ContainerCommands, OnlyAContainerIsDecodedAndNoneIsEncodedTwice) {
    test::TempDir dir;
    const std::string zip = MakeZip(dir, "a.zip");
    ASSERT_EQ(RunProgram("--encode " + Quote(zip)).ExitCode, 0);
    const std::string container = dir.Read("a.ezip");
    // 305 is a possible container size (303 + 3 - 1), so the cut is not caught by the size. What
    // is missing is the end of the archive, where a ZIP file keeps its directory.
    dir.Write("cut.ezip", container.substr(0, 305));
    // A plain ZIP archive under the container's extension: the content has to decide, not the
    // name.
    fs::copy_file(zip, dir.Path("plain.ezip"));
    struct Case {
        std::string arguments;
        const char* says;
        const char* mustNotExist;
    } cases[] = {
        {"--decode " + Quote(dir.Path("plain.ezip")), "is not an encoded container", "plain.zip"},
        {"--decode " + Quote(dir.Path("cut.ezip")), "does not decode to a ZIP archive", "cut.zip"},
        {"--encode " + Quote(dir.Path("a.ezip")) + " " + Quote(dir.Path("twice.ezip")),
         "is already an encoded container", "twice.ezip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult run = RunProgram(c.arguments);
        EXPECT_EQ(run.ExitCode, 1) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.says)) << run.Output;
        EXPECT_FALSE(dir.Exists(c.mustNotExist));
    }
}

// Another run (or program) that writes the output after this run looked
// wins: the finished result does not replace it, and the run fails.
TEST(ContainerCommands, AnOutputWrittenMeanwhileIsNotReplaced) {
    test::TempDir dir;
    const std::string zip = MakeZip(dir, "a.zip");
    ASSERT_EQ(RunProgram("--encode " + Quote(zip)).ExitCode, 0);
    // The shim creates the output as the converter closes its temporary file,
    // between the converter's look at the output and its rename.
    const std::string env = "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\" "
                            "LD_PRELOAD=" +
                            Quote(EMAILCLIENT_FAULT_SHIM) +
                            " EMAILCLIENT_PLANT_WHEN_CLOSING=.part- EMAILCLIENT_PLANT_PATH=";
    for (const char* mode : {"--decode a.ezip out.zip", "--encode a.zip out.ezip"}) {
        SCOPED_TRACE(mode);
        const std::string m(mode);
        // For "--decode a.ezip out.zip" the second space is at 15, so the input is the 6
        // characters from 9, "a.ezip", and the output is what follows the last space.
        const std::string input = m.substr(9, m.find(' ', 9) - 9);
        const std::string output = m.substr(m.rfind(' ') + 1);
        // The variables stand directly before the program, so they apply to it and not to the
        // shell. env ends in "EMAILCLIENT_PLANT_PATH=", and the quoted output path must follow
        // without a space to become its value.
        const RunResult run =
            test::RunCommand("cd / && " + env + Quote(dir.Path(output)) + " " + Quote(kProgram) +
                             " " + m.substr(0, 8) + " " + Quote(dir.Path(input)) + " " +
                             Quote(dir.Path(output)));
        EXPECT_EQ(run.ExitCode, 1) << run.Output;
        EXPECT_TRUE(Has(run.Output, "exists")) << run.Output;
        // The content is what the shim put there, so the finished conversion did not replace it.
        EXPECT_EQ(dir.Read(output), "planted");
    }
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().string().find(".part-"), std::string::npos)
            << "temporary file left: " << entry.path();
}

// The default output drops the input's extension in any letter case, also
// under a Turkish locale set as Qt sets it, where the C library's tolower
// keeps "I".
TEST(ContainerCommands, DefaultNamesDropTheExtensionInAnyCaseUnderATurkishLocale) {
    test::ScopedLocaleEnv env("tr_TR.UTF-8");
    // An empty name takes the locale from the environment, and null means it is not installed. The
    // test must stop then, since under the C locale it would prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "scripts/install-deps.sh generates tr_TR";
    // The locale belongs to the whole process. A destructor puts it back even when an ASSERT below
    // leaves the test early, so later tests do not run under Turkish rules.
    struct Restore {
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    ASSERT_NE(std::tolower('I'), 'i') << "the locale's case mapping is not ASCII's";
    // The last two rows show when nothing is dropped: an unrelated extension stays and the new one
    // is added, and DATA.ZIP with ".zip" becomes DATA.ZIP.zip rather than the input's own name in
    // another case.
    const struct {
        const char* input;
        const char* extension;
        const char* output;
    } cases[] = {
        {"/in/DATA.ZIP", ".ezip", "/in/DATA.ezip"}, {"/in/Data.Zip", ".ezip", "/in/Data.ezip"},
        {"/in/DATA.EZIP", ".zip", "/in/DATA.zip"},  {"/in/data.ezip", ".zip", "/in/data.zip"},
        {"/in/data.txt", ".ezip", "/in/data.txt.ezip"}, {"/in/DATA.ZIP", ".zip", "/in/DATA.ZIP.zip"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContainerOutputPath(c.input, c.extension), c.output) << c.input;
}

// --- The data folder of an installed program ----------------------------------------

TEST(DataFolderRule, AProgramInAFolderItCannotWriteKeepsItsDataInTheUsersFolder) {
    test::TempDir dir;
    // The child may run as another user, who must be able to pass through this folder to reach
    // both the program and the home folder.
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string bin = dir.Path("bin");
    fs::create_directories(bin);
    fs::copy_file(kProgram, bin + "/emailClient");
    // Write permission is taken from the owner as well, so the folder is also unwritable when the
    // test does not run as root. This has to come after the copy, which needs to write there.
    fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    fs::create_directories(dir.Path("home"));
    fs::permissions(dir.Path("home"), fs::perms::all);
    const std::string expected = dir.Path("home") + "/cfg/emailClient/";

    // Run as a user who cannot write the program's folder.
    auto run = [&](const char* mode, const std::string& out) {
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, 1);
            dup2(fd, 2);
            // Root ignores the folder's permissions, so the child gives up root first. The group
            // must change before the user, because after setuid the process may no longer change
            // its group. Exit code 99 tells a failure here from a failed exec, 127.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(99);
            // Set after the fork, so the test process keeps its own environment and only the
            // program sees these folders.
            setenv("HOME", dir.Path("home").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (dir.Path("home") + "/cfg").c_str(), 1);
            const std::string program = bin + "/emailClient";
            execl(program.c_str(), program.c_str(), mode, nullptr);
            _exit(127);
        }
        return WaitForChild(child);
    };

    EXPECT_EQ(run("--help", dir.Path("help.txt")), 0);
    const std::string help = dir.Read("help.txt");
    EXPECT_TRUE(Has(help, "Data folder in use: " + expected +
                              " (the user's data folder; the program's folder is not writable)"))
        << help;
    EXPECT_FALSE(fs::exists(expected)) << "--help creates nothing";

    EXPECT_EQ(run("--transmit-due", dir.Path("due.txt")), 0) << dir.Read("due.txt");
    // A second run into the same log, so that there are two sessions to check below.
    EXPECT_EQ(run("--transmit-due", dir.Path("due.txt")), 0) << dir.Read("due.txt");
    const std::string log = dir.Read("home/cfg/emailClient/emailClient.log");
    // Each session opens with its banner, and the line right after it names
    // the folder: whoever reads one session of the log knows where it was.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    size_t sessions = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!Has(lines[i], " STARTED ---------------"))
            continue;
        ++sessions;
        // The next line is read by index below, so a banner that ends the log must stop the test
        // here.
        ASSERT_LT(i + 1, lines.size()) << log;
        EXPECT_TRUE(Has(lines[i + 1], "Data folder: " + expected + " (the user's data folder"))
            << log;
    }
    // Without this count the loop would pass on a log that has no banner at all.
    EXPECT_EQ(sessions, 2u) << log;
    EXPECT_TRUE(Has(log, "There was never data transmitted from this account!")) << log;
    EXPECT_TRUE(fs::exists(expected + "emailClient.lock"));
    // The one entry allowed is the copied program itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1)
        << "nothing was written beside the program";
}

} // namespace
