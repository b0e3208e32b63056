// ingest as a long-running process: --watch rounds ended by a stop request,
// a run stopped between two mails, and the progress line of a long run.

#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"
#include "Eventually.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace receivertest;

namespace {

// statusReceiver in the background, its standard output and error into a file.
pid_t Start(const std::vector<std::string>& arguments, const std::string& outFile,
            const std::string& environment = "") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (!environment.empty())
            ::putenv(const_cast<char*>(environment.c_str()));
        std::vector<char*> argv{const_cast<char*>(kReceiverProgram.c_str())};
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kReceiverProgram.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// The exit code, or -1 when the process had not ended within the bound (it
// is then killed).
int WaitFor(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using test::Eventually;

// A stop must end the process soon; sanitizer builds are slower.
constexpr std::chrono::seconds kStopBound(10);

TEST(IngestLoop, WatchReadsTheMaildirInRoundsReportsAFailedRoundAndEndsOnAStop) {
    test::TempDir dir;
    const std::string maildir = ExtractFixture(dir);
    const std::string store = dir.Path("store");
    const std::vector<std::string> arguments = {"ingest", "--maildir", maildir, "--watch", "1",
                                                "--store", store, "--config", "/dev/null"};
    const std::string out = dir.Path("loop.out");
    const pid_t loop = Start(arguments, out);
    ASSERT_TRUE(Eventually([&] { return CountFiles(maildir + "/.Processed/cur") == 6; })) << dir.Read("loop.out");

    // A mail delivered while the loop waits is read by a later round.
    dir.Write("fixture/maildir-sample/Maildir/new/2000000000.hostile.vm", "Subject: hi\n\nnot ours\n");
    ASSERT_TRUE(Eventually([&] { return CountFiles(maildir + "/.Rejected/cur") == 1; })) << dir.Read("loop.out");

    // The Maildir goes away: each round fails and says so, the loop goes on.
    fs::rename(maildir + "/new", maildir + "/new.away");
    ASSERT_TRUE(Eventually([&] { return Count(dir.Read("loop.out"), "this round failed") >= 2; }))
        << dir.Read("loop.out");
    ::kill(loop, SIGTERM);
    EXPECT_EQ(WaitFor(loop, kStopBound), 1) << "the last round failed\n" << dir.Read("loop.out");
    std::string text = dir.Read("loop.out");
    EXPECT_NE(text.find("6 mails: 6 accepted, 0 duplicates, 0 rejected"), std::string::npos) << text;
    EXPECT_NE(text.find("1 mails: 0 accepted, 0 duplicates, 1 rejected (not-ours 1)"), std::string::npos) << text;
    EXPECT_NE(text.find("is not a Maildir"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped; mails not yet read stay for the next run"), std::string::npos) << text;
    // Rounds that found nothing stay quiet.
    EXPECT_EQ(Count(text, " 0 mails:"), Count(text, "this round failed")) << text;

    // The Maildir back: the round after works again, and a stop (here from a
    // terminal, and from the settings file's loop) then ends with 0.
    fs::rename(maildir + "/new.away", maildir + "/new");
    dir.Write("fixture/maildir-sample/Maildir/new/2000000001.hostile.vm", "Subject: hi\n\nnot ours either\n");
    const std::string config = dir.Write("loop.conf", "watch = 1\nmaildir = " + maildir + "\nstore = " + store + "\n");
    const pid_t again = Start({"ingest", "--config", config}, dir.Path("again.out"));
    ASSERT_TRUE(Eventually([&] { return CountFiles(maildir + "/.Rejected/cur") == 2; })) << dir.Read("again.out");
    // Into the wait between two rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(again, SIGINT);
    EXPECT_EQ(WaitFor(again, kStopBound), 0) << dir.Read("again.out");
    EXPECT_EQ(CountFiles(store, ".zip"), 6);
    EXPECT_EQ(CountFiles(store + "/rejected", ".eml"), 2);
}

TEST(IngestLoop, WatchIsRefusedForFilesAndNeedsADuration) {
    test::TempDir dir;
    const std::string mail = dir.Write("m.eml", "Subject: x\n\nnot ours\n");
    const std::string store = " --store " + test::Quote(dir.Path("store")) + " --config /dev/null";
    for (const std::string& arguments :
         {"ingest --eml " + mail + " --watch 10" + store, "ingest --maildir " + dir.Path() + " --watch soon" + store,
          "ingest --maildir " + dir.Path() + " --watch 0" + store,
          "ingest --maildir " + dir.Path() + " --progress-every 0" + store}) {
        const auto run = Receiver(arguments);
        EXPECT_EQ(run.ExitCode, 2) << arguments << "\n" << run.Output;
    }
}

// A stop request in the middle of a long run ends it after the mail in hand:
// every mail before is filed and moved on, every mail after is untouched, and
// the next run completes the rest, each mail filed once.
TEST(IngestLoop, AStopEndsTheRunBetweenTwoMailsAndTheNextRunCompletesIt) {
    test::TempDir dir;
    const std::string maildir = dir.Path("Maildir");
    for (const char* sub : {"/new", "/cur", "/tmp"})
        fs::create_directories(maildir + sub);
    constexpr int kMails = 40;
    for (int i = 0; i < kMails; ++i)
        dir.Write("Maildir/new/" + std::to_string(1800000000 + i) + ".M" + std::to_string(i) + ".test",
                  MakeMail(InfoText("Stop", "SN-" + std::to_string(i % 7)), {{"a.ezip", Ezip(GoodZip(std::to_string(i)))}},
                           "<stop" + std::to_string(i) + "@test>"));
    const std::string store = dir.Path("store");
    const std::vector<std::string> arguments = {"ingest", "--maildir", maildir, "--store", store, "--config", "/dev/null"};
    const pid_t run = Start(arguments, dir.Path("stopped.out"), "STATUSRECEIVER_TEST_STOP_AFTER=12");
    EXPECT_EQ(WaitFor(run, std::chrono::seconds(120)), 0) << dir.Read("stopped.out");
    const std::string text = dir.Read("stopped.out");
    EXPECT_NE(text.find("12 mails: 12 accepted, 0 duplicates, 0 rejected"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped; mails not yet read stay for the next run"), std::string::npos) << text;
    EXPECT_EQ(CountFiles(maildir + "/.Processed/cur"), 12);
    EXPECT_EQ(CountFiles(maildir + "/new"), kMails - 12);
    EXPECT_EQ(CountFiles(store, ".zip"), 12);
    EXPECT_EQ(CountFiles(store + "/.spool"), 0);

    const auto next = Receiver("ingest --maildir " + test::Quote(maildir) + " --store " +
                               test::Quote(store) + " --config /dev/null");
    EXPECT_EQ(next.ExitCode, 0) << next.Output;
    EXPECT_NE(next.Output.find(std::to_string(kMails - 12) + " mails: " + std::to_string(kMails - 12) + " accepted"),
              std::string::npos)
        << next.Output;
    EXPECT_EQ(CountFiles(maildir + "/.Processed/cur"), kMails);
    EXPECT_EQ(CountFiles(store, ".zip"), kMails);
    const auto csv = Receiver("export --csv --store " + test::Quote(store) + " --config /dev/null");
    EXPECT_EQ(Count(csv.Output, ",accepted,"), kMails) << csv.Output;
    EXPECT_EQ(Count(csv.Output, ",duplicate,"), 0) << csv.Output;
}

// Into a pipe or a log: a line every N mails, counting the outcomes so far.
// On a terminal: one line that rewrites itself and is cleared before the
// summary.
TEST(IngestLoop, ALongRunShowsItsProgress) {
    test::TempDir dir;
    const auto mails = FixtureMails(ExtractFixture(dir));
    std::string files;
    for (const auto& mail : mails)
        files += " " + test::Quote(mail);
    files += " " + test::Quote(dir.Write("not-ours.eml", "Subject: x\n\nnot ours\n"));
    const std::string store = " --store " + test::Quote(dir.Path("store")) + " --config /dev/null";
    const std::string command =
        test::Quote(kReceiverProgram) + " ingest --progress-every 3 --eml" + files;

    auto piped = test::RunCommand(command + store + " </dev/null");
    EXPECT_EQ(piped.ExitCode, 0) << piped.Output;
    EXPECT_NE(piped.Output.find("statusReceiver: 3 of 7 mails: 3 accepted, 0 duplicates, 0 rejected"),
              std::string::npos)
        << piped.Output;
    EXPECT_NE(piped.Output.find("statusReceiver: 6 of 7 mails: 6 accepted, 0 duplicates, 0 rejected"),
              std::string::npos)
        << piped.Output;
    EXPECT_EQ(Count(piped.Output, " of 7 mails"), 2) << "none for the last mail: the summary follows\n" << piped.Output;
    EXPECT_EQ(piped.Output.find('\r'), std::string::npos) << "a log gets whole lines";
    EXPECT_NE(piped.Output.find("7 mails: 6 accepted, 0 duplicates, 1 rejected (not-ours 1)"), std::string::npos);

    // An mbox does not tell its length before the end.
    std::string mbox;
    for (const auto& mail : mails)
        mbox += "From root@peers.test Thu Dec 17 11:47:14 2026\n" + ReadAll(mail) + "\n";
    auto fromMbox =
        test::RunCommand(test::Quote(kReceiverProgram) + " ingest --progress-every 4 --mbox " +
                         test::Quote(dir.Write("s.mbox", mbox)) + " --store " +
                         test::Quote(dir.Path("store2")) + " --config /dev/null </dev/null");
    EXPECT_NE(fromMbox.Output.find("statusReceiver: 4 mails so far: 4 accepted"), std::string::npos) << fromMbox.Output;

    // On a terminal (script(1) gives the run a pseudo-terminal).
    const auto terminal = test::RunCommand("script -qfec " + test::Quote(command + " --store " + dir.Path("store3") +
                                                                         " --config /dev/null") +
                                           " /dev/null </dev/null");
    EXPECT_EQ(terminal.ExitCode, 0) << terminal.Output;
    EXPECT_NE(terminal.Output.find("\rstatusReceiver: 3 of 7 mails: 3 accepted, 0 duplicates, 0 rejected"),
              std::string::npos)
        << terminal.Output;
    EXPECT_NE(terminal.Output.find("\rstatusReceiver: 6 of 7 mails"), std::string::npos) << terminal.Output;
    const std::size_t first = terminal.Output.find("\rstatusReceiver: 3 of 7");
    const std::size_t second = terminal.Output.find("\rstatusReceiver: 6 of 7");
    ASSERT_LT(first, second);
    EXPECT_EQ(terminal.Output.substr(first, second - first).find('\n'), std::string::npos)
        << "the line rewrites itself";
    EXPECT_NE(terminal.Output.find("\r\033[KstatusReceiver: 7 mails: 6 accepted"), std::string::npos)
        << "the progress line is cleared before the summary\n" << terminal.Output;
}

} // namespace
