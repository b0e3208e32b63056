// emailClient --transmit-now against a real SMTP server on loopback: what the
// program sends is read back as a mail program and an unzip tool would.
#include "TestPeers.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "archive/EzipContainer.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"
#include "platform/Clock.h"
#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"
#include "transmission/StatusServer.h"
#include "transports/MachineAccountTransport.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using test::Quote;
using test::RunCommand;
using test::RunResult;

// "name=size:crc" for every file entry of a ZIP, after Python's own check.
std::set<std::string> ZipFiles(const std::string& zipPath) {
    const RunResult r =
        RunCommand(std::string(EMAILCLIENT_TEST_PYTHON) + " -c " +
                   Quote("import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "assert z.testzip() is None\n"
                         "for i in z.infolist():\n"
                         "    if not i.filename.endswith(chr(47)):\n"
                         "        print(i.filename + chr(61) + str(len(z.read(i))))\n") +
                   " " + Quote(zipPath));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::set<std::string> files;
    size_t start = 0;
    while (start < r.Output.size()) {
        const size_t end = r.Output.find('\n', start);
        files.insert(r.Output.substr(start, end - start));
        start = end == std::string::npos ? r.Output.size() : end + 1;
    }
    return files;
}

TEST(EndToEnd, TransmitNowDeliversEveryLineToEveryRecipientAndTheStatusServer) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none"});
    const std::string data = dir.Path("data");
    fs::create_directories(data);
    dir.Write("machine1/logs/run.log", "exposure 1\r\nexposure 2\r\n");
    dir.Write("machine1/logs/old/2025.log", "old");
    dir.Write("machine1/params.ini", "[p]\r\nx=1\r\n");
    dir.Write("machine1/notes.txt", "not matched by the filters");
    dir.Write("machine2/daily.log", std::string(200000, 'z'));
    dir.Write("data/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=ACME Print\r\nSending Method=0\r\nClient Type=1\r\n"
              "[CUSTOMER "
              "CONTACT]\r\nLocation=Town\r\nName=Ann\r\nPhone=123\r\nEmail=ann@customer.example\r\n"
              "[RECIPIENTS]\r\n"
              "Address00 Active=1\r\nAddress00 Email=r0@example.com\r\n"
              "Address01 Active=1\r\nAddress01 Email=r1@example.com\r\n"
              "Address02 Active=1\r\nAddress02 Email=r2@example.com\r\n"
              "[LINE 0]\r\nName=Line One\r\nActive=1\r\nSerial=S1\r\nUse Sub Folders=1\r\n"
              "Folder_00=" +
                  dir.Path("machine1") +
                  "\r\n"
                  "[LINE 1]\r\nName=Line Two\r\nActive=1\r\nSerial=S2\r\nUse Sub Folders=0\r\n"
                  "Folder_03=" +
                  dir.Path("machine2") +
                  "\r\n"
                  "[FILE FILTER]\r\nFilter 1 Active=1\r\nFilter 2 Active=1\r\n"
                  "[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                  std::to_string(server.Port()) + "\r\nTLS=off\r\n");

    const std::string program = std::string(EMAILCLIENT_BINARY_DIR) + "/app/emailClient";
    const RunResult run =
        RunCommand("cd / && " + Quote(program) + " --data-dir " + Quote(data) + " --transmit-now");
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    for (const char* line :
         {"Starting Email Data Control Thread....",
          "There was never data transmitted from this account!",
          "Successfully send Data to r0@example.com", "Successfully send Data to r2@example.com",
          "Next Data will be send in : "})
        EXPECT_NE(run.Output.find(line), std::string::npos) << line << "\n" << run.Output;

    // 2 lines x (3 recipients + the status server).
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 8u);
    std::multiset<std::string> deliveries;
    for (const TReceivedMail& mail : mails) {
        deliveries.insert(mail.Get("subject") + " -> " + mail.Get("to-address"));
        EXPECT_EQ(mail.Get("from-name"), "ACME Print");
        EXPECT_EQ(mail.Get("content-type"), "multipart/mixed");
        const bool one = mail.Get("subject") == "Line One";
        const std::string text = mail.All("part-text").at(0);
        const std::string expectedStart =
            std::string("<CUSTOMER>=ACME Print\r\n<LOCATION>=Town\r\n<LINE NAME>=") +
            (one ? "Line One" : "Line Two") + "\r\n<LINE SERIAL>=" + (one ? "S1" : "S2") +
            "\r\n<CTP TYPE>=";
        EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
        EXPECT_NE(
            text.find(
                "\r\n<CUSTOMER CONTACT EMAIL>=ann@customer.example\r\n<CLIENT SOFTWARE VERSION>=" +
                std::string(EMAILCLIENT_VERSION_TEXT) + "\r\n<HDD SERIAL NUMBER>="),
            std::string::npos)
            << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
        EXPECT_EQ(mail.All("part-filename").at(1),
                  one ? "ACME Print - Line One.ezip" : "ACME Print - Line Two.ezip");

        // The attachment decodes to an archive of the line's folders.
        const std::string zip = dir.Path("check.zip");
        ASSERT_EQ(DecodeEzipFile(mail.All("part-file").at(0), zip), 0);
        const std::set<std::string> expected =
            one ? std::set<std::string>{"machine1/logs/run.log=24", "machine1/logs/old/2025.log=3",
                                        "machine1/params.ini=10"}
                : std::set<std::string>{"machine2/daily.log=200000"};
        EXPECT_EQ(ZipFiles(zip), expected);
    }
    const std::string status = StatusServerAddress;
    EXPECT_EQ(deliveries, (std::multiset<std::string>{
                              "Line One -> r0@example.com", "Line One -> r1@example.com",
                              "Line One -> r2@example.com", "Line One -> " + status,
                              "Line Two -> r0@example.com", "Line Two -> r1@example.com",
                              "Line Two -> r2@example.com", "Line Two -> " + status}));

    // The marker file, the log, and the settings kept scrambled with the time
    // of this transmission.
    EXPECT_TRUE(fs::exists(data + "/" + EmailTokenFileName));
    EXPECT_FALSE(fs::exists(data + "/emailClient.ini"));
    ASSERT_TRUE(fs::exists(data + "/emailClient.eIni"));
    const std::string log = dir.Read("data/emailClient.log");
    EXPECT_NE(log.find("\t[0] -> [0]\t--------------- EMAIL MACHINE CLIENT VERSION "),
              std::string::npos);
    EXPECT_NE(log.find("\t[0] -> [0]\tSuccessfully send Data to r1@example.com\r\n"),
              std::string::npos);
    EXPECT_EQ(log.find("Next Data will be transmitted in"), std::string::npos)
        << "the countdown is never logged";
    ScramblerSetKey(ConfigFileKey);
    ASSERT_TRUE(DescrambleTextFile(data + "/emailClient.eIni", dir.Path("plain.ini")));
    const std::string plain = dir.Read("plain.ini");
    EXPECT_NE(plain.find("Last Data Send="), std::string::npos);
    EXPECT_NE(plain.find("Customer Name=ACME Print"), std::string::npos);
}

std::string Program() {
    return std::string(EMAILCLIENT_BINARY_DIR) + "/app/emailClient";
}

// The settings file as the program keeps it, in plain text.
std::string PlainSettings(const std::string& dataFolder, test::TempDir& dir) {
    ScramblerSetKey(ConfigFileKey);
    EXPECT_TRUE(DescrambleTextFile(dataFolder + "/emailClient.eIni", dir.Path("plain.ini")));
    return dir.Read("plain.ini");
}

// The local time hours ago as a date the settings file takes.
std::string HoursAgo(int hours) {
    const std::time_t then = std::time(nullptr) - hours * 3600;
    std::tm local{};
    localtime_r(&then, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The status server's delivery fails as a real server refuses it, through
// the machine account and through the relay mailer: no longer silent, a
// failure of the run, and kept for the retry. Its success stays quiet.
TEST(EndToEnd, AFailedDeliveryToTheStatusServerIsToldFailsTheRunAndWaitsForTheRetry) {
    struct Case {
        const char* name;
        int method;
        std::vector<std::string> server;
        const char* account; // the machine account's user and password keys
        bool fails;
    } cases[] = {
        {"machine account, login refused", 0, {"--require-auth"},
         "User=machine\r\nPassword=wrong\r\n", true},
        {"machine account, over the size limit", 0, {"--auth", "none", "--size", "4000"}, "", true},
        {"machine account, address refused", 0,
         {"--auth", "none", "--reject", StatusServerAddress}, "", true},
        {"machine account, delivered", 0, {"--auth", "none"}, "", false},
        {"relay, login required", 2, {"--require-auth"}, "", true},
        {"relay, over the size limit", 2, {"--size", "4000"}, "", true},
        {"relay, address refused", 2, {"--reject", StatusServerAddress}, "", true},
        {"relay, delivered", 2, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        TSmtpTestServer server(c.server);
        std::mt19937 random(7);
        std::string noise(20000, '\0');
        for (char& ch : noise)
            ch = static_cast<char>(random());
        dir.Write("machine/run.log", noise);
        const std::string port = std::to_string(server.Port());
        dir.Write("data/emailClient.ini",
                  "[GENERAL]\r\nCustomer Name=C\r\nSending Method=" + std::to_string(c.method) +
                      "\r\n[RECIPIENTS]\r\nAddress00 Active=0\r\n"
                      "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                      dir.Path("machine") + "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                      port + "\r\nTLS=off\r\n" + c.account +
                      "[SMTP RELAY SERVER]\r\nServer Name=127.0.0.1:" + port +
                      "\r\nAlias Sender Address=relay@customer.example\r\n");
        const std::string data = dir.Path("data");
        const RunResult run = RunCommand("cd / && " + Quote(Program()) + " --data-dir " +
                                         Quote(data) + " --transmit-now");
        const std::string log = dir.Read("data/emailClient.log");
        const std::string settings = PlainSettings(data, dir);
        const char* const red = "An Error occured while sending Email to the status server";
        if (!c.fails) {
            EXPECT_EQ(run.ExitCode, 0) << run.Output;
            EXPECT_EQ(run.Output.find("status server"), std::string::npos) << run.Output;
            EXPECT_EQ(run.Output.find(StatusServerAddress), std::string::npos) << run.Output;
            EXPECT_EQ(server.Mails().size(), 1u);
            EXPECT_TRUE(fs::exists(data + "/" + EmailTokenFileName));
            EXPECT_EQ(settings.find("[PENDING RETRIES]\r\nFailed At"), std::string::npos)
                << settings;
            continue;
        }
        EXPECT_EQ(run.ExitCode, 1) << run.Output;
        const std::size_t at = run.Output.find(red);
        ASSERT_NE(at, std::string::npos) << run.Output;
        EXPECT_EQ(run.Output.compare(at + std::strlen(red), 9, "\nResult: "), 0) << run.Output;
        EXPECT_NE(log.find(std::string("\t") + red + "\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("\tResult: "), std::string::npos) << log;
        EXPECT_TRUE(server.Mails().empty());
        EXPECT_FALSE(fs::exists(data + "/" + EmailTokenFileName));
        EXPECT_NE(settings.find(std::string("Single Machine Address 0=") + StatusServerAddress),
                  std::string::npos)
            << settings;
    }
}

// A retry that is due is carried out by --transmit-due, to the address that
// failed only; the daily schedule is not due, and stays so afterwards.
TEST(EndToEnd, TransmitDueCarriesOutADueRetryToTheFailedAddressOnly) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none"});
    dir.Write("machine/run.log", "exposure\r\n");
    const std::string sent = HoursAgo(2);
    dir.Write("data/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=C\r\nLast Data Send=" + sent +
                  "\r\n[RECIPIENTS]\r\n"
                  "Address00 Active=1\r\nAddress00 Email=r0@example.com\r\n"
                  "Address01 Active=1\r\nAddress01 Email=r1@example.com\r\n"
                  "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                  dir.Path("machine") + "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                  std::to_string(server.Port()) +
                  "\r\nTLS=off\r\n[PENDING RETRIES]\r\nFailed At=" + sent +
                  "\r\nRetries Done=1\r\nSingle Machine Address 0=r1@example.com\r\n");
    const std::string data = dir.Path("data");
    const std::string due = Quote(Program()) + " --data-dir " + Quote(data) + " --transmit-due";
    const RunResult run = RunCommand(due);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("Retrying the failed deliveries of line Press 1 (2 of 3)"),
              std::string::npos)
        << run.Output;
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("to-address"), "r1@example.com");
    EXPECT_EQ(PlainSettings(data, dir).find("Failed At"), std::string::npos);

    const RunResult again = RunCommand(due);
    EXPECT_EQ(again.ExitCode, 0) << again.Output;
    EXPECT_NE(again.Output.find("Nothing was due. The next transmission is due at "),
              std::string::npos)
        << again.Output;
    EXPECT_EQ(again.Output.find("retried"), std::string::npos) << again.Output;
    EXPECT_EQ(server.Mails().size(), 1u);
}

// A run that finds nothing due says when the next transmission and the next
// retry of the failed deliveries are.
TEST(EndToEnd, TransmitDueSaysWhenTheNextTransmissionAndRetryAre) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none"});
    dir.Write("machine/run.log", "exposure\r\n");
    const std::string sent = HoursAgo(2);
    // Two retries done; the third is 240 minutes after the failure.
    dir.Write("data/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=C\r\nLast Data Send=" + sent +
                  "\r\n[RECIPIENTS]\r\nAddress00 Active=1\r\nAddress00 Email=r0@example.com\r\n"
                  "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                  dir.Path("machine") + "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                  std::to_string(server.Port()) +
                  "\r\nTLS=off\r\n[PENDING RETRIES]\r\nFailed At=" + sent +
                  "\r\nRetries Done=2\r\nSingle Machine Address 0=r0@example.com\r\n");
    const RunResult run = RunCommand(Quote(Program()) + " --data-dir " + Quote(dir.Path("data")) +
                                     " --transmit-due");
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("Nothing was due. The next transmission is due at "),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("; the failed deliveries are retried at "), std::string::npos)
        << run.Output;
    EXPECT_TRUE(server.Mails().empty());
}

// The machine account against a server that is down for its first session:
// the retry, a quarter of an hour later on the thread's clock, delivers what
// failed and nothing else.
TEST(EndToEnd, TheRetryDeliversWhatTheDownServerRefused) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none", "--refuse-sessions", "1"});
    dir.Write("machine/run.log", "exposure\r\n");
    const fs::path oldCwd = fs::current_path();
    fs::current_path(dir.Path());
    Settings = TSettings{};
    Settings.CustomerName = "C";
    Settings.SingleMachine.Name = "Press 1";
    Settings.SingleMachine.Folders[0] = dir.Path("machine");
    Settings.RecipientActive = {true, false, false};
    Settings.RecipientEmail[0] = "r0@example.com";
    Settings.MachineAccountCFG.Host = "127.0.0.1";
    Settings.MachineAccountCFG.Port = server.Port();
    Settings.MachineAccountCFG.TLS = "off";
    Settings.LastDataSend = 46000;

    TTransportSet transports;
    transports.MachineAccount = SendByMachineAccount;
    auto thread = std::make_shared<TSendAllDataThread>(transports, TMainThreadInvoker{},
                                                       dir.Path() + "/");
    double now = 46000.25;
    thread->Now = [&now] { return now; };
    std::vector<std::string> lines;
    thread->SetStatusCallback([&lines](const StatusReport& r) { lines.push_back(r.Text); });
    thread->Step();
    thread->ForceRequested = true;
    thread->Step();
    thread->Step();
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_EQ(server.Mails()[0].Get("to-address"), StatusServerAddress);
    ASSERT_EQ(GetPendingRetries().Lines.size(), 1u);

    now += 14.0 / 1440;
    thread->Step();
    EXPECT_EQ(server.Mails().size(), 1u);
    now += 1.0 / 1440;
    thread->Step();
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].Get("to-address"), "r0@example.com");
    EXPECT_TRUE(GetPendingRetries().Lines.empty());
    EXPECT_DOUBLE_EQ(GetLastDataSend(), 46000.25);
    fs::current_path(oldCwd);
}

struct TQuitOutcome {
    double Seconds = 0;  // from the request to the end of the process
    double Finished = 0; // from the request to the end of its main thread
    int Status = 0;      // as waitpid reports it
};

// Whether the process's main thread has ended (it waits as a zombie for the
// other threads to end): the program has done all it does before it exits.
bool MainThreadEnded(pid_t process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Runs emailClient --transmit-now on the data folder, its output to outputPath;
// once begun(its process) is true, asks it to end with the signal and waits (killing it
// after a minute, so a hang fails the test rather than stalling it).
// The program may be another copy of it; environment holds NAME=VALUE settings
// for it alone.
TQuitOutcome QuitTransmissionWhen(const std::string& data, const std::string& outputPath,
                                  const std::function<bool(pid_t)>& begun,
                                  const std::string& program = Program(),
                                  const std::vector<std::string>& environment = {},
                                  int signal = SIGTERM) {
    const pid_t child = fork();
    if (child < 0)
        return {-1, 0};
    if (child == 0) {
        const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        for (const std::string& setting : environment)
            putenv(const_cast<char*>(setting.c_str()));
        execl(program.c_str(), program.c_str(), "--data-dir", data.c_str(), "--transmit-now",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto started = std::chrono::steady_clock::now();
    while (!begun(child) && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TQuitOutcome outcome;
    kill(child, signal);
    const auto asked = std::chrono::steady_clock::now();
    pid_t ended = 0;
    const auto since = [&asked] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    };
    outcome.Finished = -1;
    while ((ended = waitpid(child, &outcome.Status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - asked < std::chrono::seconds(60)) {
        if (outcome.Finished < 0 && MainThreadEnded(child))
            outcome.Finished = since();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.Seconds = since();
    if (outcome.Finished < 0)
        outcome.Finished = outcome.Seconds;
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &outcome.Status, 0);
    }
    return outcome;
}

// The threads of a process that run at the idle scheduling policy (field 41
// of /proc/<pid>/task/<tid>/stat, after the name in parentheses).
unsigned IdleThreadsOf(pid_t process) {
    constexpr int kPolicyIdle = 5; // SCHED_IDLE
    unsigned idle = 0;
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(process) + "/task", ec)) {
        std::ifstream in(task.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        int n = 3;
        while (n < 41 && fields >> field)
            ++n;
        if (fields >> field && n == 41 && std::stoi(field) == kPolicyIdle)
            ++idle;
    }
    return idle;
}

// A machine whose every core is busy at normal priority while it lives: one
// spinning child process per core. The packing threads, at background
// priority, then get next to no processor time.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned n = 0; n < cores; ++n) {
            const pid_t child = fork();
            if (child == 0) {
                volatile unsigned long spins = 0;
                for (;;)
                    spins = spins + 1;
            }
            if (child > 0)
                children_.push_back(child);
        }
    }
    ~BusyCores() {
        for (const pid_t child : children_)
            kill(child, SIGKILL);
        for (const pid_t child : children_)
            waitpid(child, nullptr, 0);
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    std::size_t Count() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

// Under the sanitizers everything runs several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kQuitBoundSeconds = 10;
#else
constexpr double kQuitBoundSeconds = 3;
#endif
// What the kernel may take on a busy machine to end threads at the idle
// policy (measured up to 3.2 s at a load of 8 on 2 cores).
constexpr double kStarvedThreadsEndSeconds = 7;

// A termination request while the program packs a large tree: the process has
// ended within the promised time, nothing half-written is left, the schedule
// is as it was, and the next run transmits. Every request the program takes
// for the end of its session is tried; and on a machine whose every core is
// busy, where the packing threads at background priority hardly run and the
// run must end without waiting for the pieces they hold.
TEST(EndToEnd, AQuitDuringPackingEndsTheRunAtOnceAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        int signal;
        bool busy; // every core busy while the program packs and ends
    } cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGTERM, every core busy", SIGTERM, true},
        {"SIGINT, every core busy", SIGINT, true},
        {"SIGHUP, every core busy", SIGHUP, true},
    };
    // Random bytes cost the compressor the most time per piece (zeros hardly
    // any). Many links to one file make a large tree on little disk space.
    test::TempDir source;
    const std::string noise = source.Path("noise.bin");
    {
        std::mt19937 random(30);
        std::string block(1 << 20, '\0');
        std::ofstream out(noise, std::ios::binary);
        for (int n = 0; n < 16; ++n) {
            for (char& ch : block)
                ch = static_cast<char>(random());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    constexpr int kLinks = 48; // 768 MiB to pack
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        TSmtpTestServer server({"--auth", "none"});
        dir.Write("machine/run.log", "exposure\r\n");
        for (int n = 0; n < kLinks; ++n)
            fs::create_hard_link(noise, dir.Path("machine/big-" + std::to_string(n) + ".bin"));
        dir.Write("data/emailClient.ini",
                  "[GENERAL]\r\nCustomer Name=C\r\nLast Data Send=" + HoursAgo(48) +
                      "\r\n[RECIPIENTS]\r\nAddress00 Active=1\r\nAddress00 Email=r0@example.com\r\n"
                      "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                      dir.Path("machine") + "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                      std::to_string(server.Port()) + "\r\nTLS=off\r\n");
        const std::string data = dir.Path("data");

        // Packing has begun: the compression threads are up (every one at the
        // idle policy before the writer hands out pieces), and have pieces.
        const auto packing = [&](pid_t program) {
            if (dir.Read("data/emailClient.log").find("Creating Attachment for Press 1") ==
                    std::string::npos ||
                IdleThreadsOf(program) < std::max(1u, std::thread::hardware_concurrency()))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return true;
        };
        TQuitOutcome quit;
        {
            std::optional<BusyCores> busy;
            if (c.busy) {
                busy.emplace();
                ASSERT_GT(busy->Count(), 0u);
            }
            quit = QuitTransmissionWhen(data, dir.Path("output.txt"), packing, Program(), {},
                                        c.signal);
        }
        EXPECT_LT(quit.Finished, kQuitBoundSeconds);
        // The threads still inside a piece are not waited for, but the kernel
        // ends a process only once each of its threads has run once more: at
        // the idle policy, on a machine whose every core is busy, that may
        // take it seconds, which a program without the right to raise its
        // threads' priority cannot shorten.
        EXPECT_LT(quit.Seconds, kQuitBoundSeconds + (c.busy ? kStarvedThreadsEndSeconds : 0));
        ASSERT_TRUE(WIFEXITED(quit.Status)) << "ended by its signal, without its own ending";
        EXPECT_EQ(WEXITSTATUS(quit.Status), 1);
        const std::string said = dir.Read("output.txt");
        EXPECT_NE(said.find("The attachment was not finished: The packing was stopped"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("The transmission was stopped: the program was asked to end"),
                  std::string::npos)
            << said;
        EXPECT_NE(dir.Read("data/emailClient.log").find("The transmission was stopped"),
                  std::string::npos);
        for (const auto& entry : fs::directory_iterator(data)) {
            const std::string extension = entry.path().extension().string();
            EXPECT_TRUE(extension != ".zip" && extension != ".ezip") << entry.path();
        }
        EXPECT_TRUE(server.Mails().empty());
        EXPECT_TRUE(fs::exists(data + "/emailClient.eIni"));

        // The schedule did not move: the next run finds the day due and
        // transmits.
        for (int n = 0; n < kLinks; ++n)
            fs::remove(dir.Path("machine/big-" + std::to_string(n) + ".bin"));
        const RunResult next = RunCommand(Quote(Program()) + " --data-dir " + Quote(data) +
                                          " --transmit-due");
        EXPECT_EQ(next.ExitCode, 0) << next.Output;
        EXPECT_EQ(next.Output.find("Nothing was due."), std::string::npos) << next.Output;
        EXPECT_EQ(server.Mails().size(), 2u) << "r0 and the status server";
    }
}

TEST(EndToEnd, UsageAndAFailingTransmission) {
    const std::string program = std::string(EMAILCLIENT_BINARY_DIR) + "/app/emailClient";
    EXPECT_EQ(RunCommand(Quote(program) + " --bogus").ExitCode, 2);
    EXPECT_EQ(RunCommand(Quote(program) + " --data-dir").ExitCode, 2);
    const RunResult version = RunCommand(Quote(program) + " --version");
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_NE(version.Output.find(EMAILCLIENT_VERSION_TEXT), std::string::npos);

    // Nobody listens: the transmission fails, and says so.
    test::TempDir dir;
    dir.Write("emailClient.ini",
              "[GENERAL]\r\nCustomer Name=C\r\n[RECIPIENTS]\r\nAddress00 Active=1\r\n"
              "Address00 Email=r@example.com\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                  std::to_string(ClosedPort()) + "\r\nTLS=off\r\n");
    const RunResult run =
        RunCommand(Quote(program) + " --data-dir " + Quote(dir.Path()) + " --transmit-now");
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find("An Error occured while sending Email to r@example.com"),
              std::string::npos)
        << run.Output;
    EXPECT_FALSE(dir.Exists("emailToken.txt"));
}

TEST(EndToEnd, TestEmailSendsTheLineToTheTypedAddressOnly) {
    const std::string program = std::string(EMAILCLIENT_BINARY_DIR) + "/app/emailClient";
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none", "--reject", "nobody@example.com"});
    dir.Write("machine/run.log", "exposure\r\n");
    dir.Write("data/emailClient.ini", "[GENERAL]\r\nCustomer Name=C\r\n[RECIPIENTS]\r\nAddress00 "
                                      "Active=1\r\nAddress00 Email=r@example.com\r\n"
                                      "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                                          dir.Path("machine") +
                                          "\r\n"
                                          "[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                                          std::to_string(server.Port()) + "\r\nTLS=off\r\n");
    const std::string data = dir.Path("data");

    const RunResult refused = RunCommand(Quote(program) + " --data-dir " + Quote(data) +
                                         " --test-email recipient@example.com");
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Output.find("recipient@example.comis not a valid email address!"),
              std::string::npos)
        << refused.Output;
    EXPECT_TRUE(server.Mails().empty());

    const RunResult sent = RunCommand(Quote(program) + " --data-dir " + Quote(data) +
                                      " --test-email tester@example.com");
    EXPECT_EQ(sent.ExitCode, 0) << sent.Output;
    EXPECT_NE(sent.Output.find("Testing Email Set Up -- sending test emails"), std::string::npos);
    EXPECT_NE(sent.Output.find("Testing Email Set Up -- Done"), std::string::npos);
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u) << "neither the recipients nor the status server";
    EXPECT_EQ(mails[0].Get("to-address"), "tester@example.com");
    EXPECT_EQ(mails[0].Get("subject"), "Press 1");
    EXPECT_EQ(mails[0].All("part-filename").at(1), "C - Press 1.ezip");
    EXPECT_FALSE(fs::exists(data + "/" + EmailTokenFileName));

    // The failure's message box text, on a terminal: plain line ends only.
    const RunResult failed = RunCommand(Quote(program) + " --data-dir " + Quote(data) +
                                        " --test-email nobody@example.com");
    EXPECT_EQ(failed.ExitCode, 1);
    EXPECT_NE(failed.Output.find("Error: Email could not be send successfully!\n\nResult:\n"),
              std::string::npos)
        << failed.Output;
    EXPECT_NE(failed.Output.find("550 5.1.1 no such user"), std::string::npos) << failed.Output;
    EXPECT_EQ(failed.Output.find('\r'), std::string::npos) << failed.Output;
}

} // namespace

// A termination request while the mail server has stopped taking the upload:
// the connection is given up at once rather than after the server's time-outs,
// no message arrives half, the schedule is as it was, and the next run
// transmits.
TEST(EndToEnd, AQuitDuringAnUploadToAServerThatStopsReadingEndsTheRunAtOnce) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none", "--stop-reading", "1"});
    // Random bytes do not shrink when packed: the mail is larger than what the
    // kernel buffers between the two ends.
    {
        std::mt19937 random(20);
        std::string block(1 << 20, '\0');
        fs::create_directories(dir.Path("machine"));
        std::ofstream out(dir.Path("machine/noise.bin"), std::ios::binary);
        for (int n = 0; n < 12; ++n) {
            for (char& c : block)
                c = static_cast<char>(random());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    dir.Write("data/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=C\r\nLast Data Send=" + HoursAgo(48) +
                  "\r\n[RECIPIENTS]\r\nAddress00 Active=1\r\nAddress00 Email=r0@example.com\r\n"
                  "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                  dir.Path("machine") + "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                  std::to_string(server.Port()) + "\r\nTLS=off\r\n");
    const std::string data = dir.Path("data");

    // The upload has begun, and has had the time to fill the buffers.
    const auto connected = [&server](pid_t) {
        if (server.SessionCount() < 1)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
    };
    const TQuitOutcome quit = QuitTransmissionWhen(data, dir.Path("output.txt"), connected);
    EXPECT_LT(quit.Seconds, kQuitBoundSeconds);
    ASSERT_TRUE(WIFEXITED(quit.Status)) << "ended by its signal, without its own ending";
    EXPECT_EQ(WEXITSTATUS(quit.Status), 1);
    const std::string said = dir.Read("output.txt");
    EXPECT_NE(said.find("The sending was stopped before the mail was complete."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("The transmission was stopped: the program was asked to end"),
              std::string::npos)
        << said;
    EXPECT_NE(dir.Read("data/emailClient.log").find("The transmission was stopped"),
              std::string::npos);
    // The archive and the attachment were finished before the sending began:
    // they stay whole, as after any transmission.
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".zip") {
            EXPECT_FALSE(ZipFiles(entry.path().string()).empty()) << entry.path();
        }
        if (extension == ".ezip") {
            EXPECT_EQ(CheckEzipFile(entry.path().string()), 0) << entry.path();
        }
    }
    EXPECT_TRUE(server.Mails().empty());
    EXPECT_TRUE(fs::exists(data + "/emailClient.eIni"));

    const RunResult next = RunCommand(Quote(Program()) + " --data-dir " + Quote(data) +
                                      " --transmit-due");
    EXPECT_EQ(next.ExitCode, 0) << next.Output;
    EXPECT_EQ(next.Output.find("Nothing was due."), std::string::npos) << next.Output;
    std::string delivered;
    for (const TReceivedMail& mail : server.Mails())
        delivered += mail.Get("to-address") + " ";
    EXPECT_EQ(server.Mails().size(), 2u) << "r0 and the status server: " << delivered;
}

namespace {


// A single machine whose folder holds what files() writes, for the status
// server only, sent by method (0 machine account, 1 system mail, 2 relay).
void WriteQuitSettings(const test::TempDir& dir, int method, int port) {
    dir.Write("data/emailClient.ini",
              "[GENERAL]\r\nCustomer Name=C\r\nSending Method=" + std::to_string(method) +
                  "\r\nLast Data Send=" + HoursAgo(48) +
                  "\r\n[RECIPIENTS]\r\nAddress00 Active=0\r\n"
                  "[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=" +
                  dir.Path("machine") + "\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=" +
                  std::to_string(port) +
                  "\r\nTLS=off\r\n[SMTP RELAY SERVER]\r\nServer Name=127.0.0.1:" +
                  std::to_string(port) + "\r\nAlias Sender Address=relay@customer.example\r\n");
}

void WriteScript(const std::string& path, const std::string& body) {
    WriteWholeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
}

} // namespace

// A quit while the mail program hangs (the system's sendmail, or the relay
// mailer): the program and what it started are ended, the process has ended
// within the bound, the schedule is as it was, and the next run transmits.
TEST(EndToEnd, AQuitWhileTheMailProgramHangsEndsItAndWhatItStarted) {
    struct Case {
        const char* name;
        int method;
        const char* stoppedLine;
    } cases[] = {
        {"system mail", 1, "was ended: the sending was stopped"},
        {"relay mailer", 2, "The sending was stopped: the mailer was ended before it was done."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        dir.Write("machine/run.log", "exposure\r\n");
        WriteQuitSettings(dir, c.method, ClosedPort());
        const std::string data = dir.Path("data");
        // The relay mailer stands beside the program: a copy of the program
        // with a mailer of the test's making beside it. The system's mail
        // program is named by the variable.
        fs::create_directories(dir.Path("app"));
        const std::string program = dir.Path("app/emailClient");
        fs::copy_file(Program(), program);
        const std::string mail = c.method == 1 ? dir.Path("sendmail") : dir.Path("app/blat");
        const std::string own = dir.Path("mailer.pid");
        const std::string helper = dir.Path("helper.pid");
        WriteScript(mail, "echo $$ > '" + own + ".tmp'; mv '" + own + ".tmp' '" + own +
                              "'\nsleep 60 &\necho $! > '" + helper + ".tmp'; mv '" + helper +
                              ".tmp' '" + helper + "'\nwait\n");
        const std::vector<std::string> environment = {"EMAILCLIENT_SENDMAIL=" + dir.Path("sendmail")};

        const TQuitOutcome quit = QuitTransmissionWhen(
            data, dir.Path("output.txt"), [&](pid_t) { return fs::exists(helper); }, program,
            environment);
        EXPECT_LT(quit.Seconds, kQuitBoundSeconds);
        ASSERT_TRUE(WIFEXITED(quit.Status)) << "ended by its signal, without its own ending";
        EXPECT_EQ(WEXITSTATUS(quit.Status), 1);
        const std::string said = dir.Read("output.txt");
        EXPECT_NE(said.find(c.stoppedLine), std::string::npos) << said;
        EXPECT_NE(said.find("The transmission was stopped: the program was asked to end"),
                  std::string::npos)
            << said;
        ASSERT_TRUE(fs::exists(own));
        EXPECT_TRUE(ProcessEnds(static_cast<pid_t>(std::stoi(ReadWholeFile(own)))))
            << "the mail program still runs";
        EXPECT_TRUE(ProcessEnds(static_cast<pid_t>(std::stoi(ReadWholeFile(helper)))))
            << "what the mail program started still runs";
        EXPECT_TRUE(fs::exists(data + "/emailClient.eIni"));

        // The schedule did not move: with a mail program that takes the mail,
        // the next run finds the day due and transmits.
        WriteScript(mail, "cat > /dev/null\n");
        const RunResult next =
            RunCommand(environment[0] + " " + Quote(program) + " --data-dir " + Quote(data) +
                       " --transmit-due");
        EXPECT_EQ(next.ExitCode, 0) << next.Output;
        EXPECT_EQ(next.Output.find("Nothing was due."), std::string::npos) << next.Output;
    }
}

// A quit while the attachment is being encoded (the container's writes are
// slowed by the write fault shim, so that the encoding takes many seconds):
// the encoding stops between its blocks, the process has ended within the
// bound, no archive or half-written container is left, the schedule is as it
// was, and nothing was sent.
TEST(EndToEnd, AQuitDuringEncodingEndsTheRunAtOnceAndLeavesNoHalfContainer) {
    test::TempDir dir;
    TSmtpTestServer server({"--auth", "none"});
    // Random bytes do not shrink when packed: the archive is as large as they
    // (and the mail stays below the test server's size limit).
    {
        std::mt19937 random(25);
        std::string block(1 << 20, '\0');
        for (int file = 0; file < 2; ++file) {
            fs::create_directories(dir.Path("machine"));
            std::ofstream out(dir.Path("machine/noise-" + std::to_string(file) + ".bin"),
                              std::ios::binary);
            for (int n = 0; n < 8; ++n) {
                for (char& c : block)
                    c = static_cast<char>(random());
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
    }
    WriteQuitSettings(dir, 0, server.Port());
    const std::string data = dir.Path("data");
    const std::string container = data + "/C - Press 1.ezip";
    // About 16 writes of a megabyte, each 0.4 s late: the encoding alone would
    // take more than six seconds.
    const std::vector<std::string> environment = {
        "LD_PRELOAD=" + std::string(EMAILCLIENT_FAULT_SHIM),
        "EMAILCLIENT_FAULT_SUFFIX=.ezip", "EMAILCLIENT_FAULT_DELAY_MS=400",
        "ASAN_OPTIONS=" + std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS")
                                                                  : "") +
            ":verify_asan_link_order=0"};
    const auto encoding = [&](pid_t) {
        if (!fs::exists(container))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return true;
    };
    const TQuitOutcome quit =
        QuitTransmissionWhen(data, dir.Path("output.txt"), encoding, Program(), environment);
    EXPECT_LT(quit.Seconds, kQuitBoundSeconds);
    ASSERT_TRUE(WIFEXITED(quit.Status)) << "ended by its signal, without its own ending";
    EXPECT_EQ(WEXITSTATUS(quit.Status), 1);
    const std::string said = dir.Read("output.txt");
    EXPECT_NE(said.find("The encoding was stopped"), std::string::npos) << said;
    EXPECT_NE(said.find("The transmission was stopped: the program was asked to end"),
              std::string::npos)
        << said;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string extension = entry.path().extension().string();
        EXPECT_TRUE(extension != ".zip" && extension != ".ezip") << entry.path();
    }
    EXPECT_TRUE(server.Mails().empty());
    EXPECT_TRUE(fs::exists(data + "/emailClient.eIni"));

    // The schedule did not move: the next run, at full speed, transmits.
    const RunResult next = RunCommand(Quote(Program()) + " --data-dir " + Quote(data) +
                                      " --transmit-due");
    EXPECT_EQ(next.ExitCode, 0) << next.Output;
    EXPECT_EQ(next.Output.find("Nothing was due."), std::string::npos) << next.Output;
    EXPECT_EQ(server.Mails().size(), 1u) << "the status server";
}
