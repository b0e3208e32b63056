// The IMAP source against a server that misbehaves: fetches broken off,
// stalled or cut short, a size that lies, a server that goes away, a folder
// made anew in the middle of a run (tests/support/hostile_imap_server.py).

#include "Dovecot.h"
#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace receivertest;

namespace {

// The hostile server on a loopback port, with its own certificate, over the
// mail files given (UID 1, 2, ... in that order).
class HostileImap {
public:
    HostileImap(const std::string& mode, const std::vector<std::string>& mails,
                const std::vector<std::string>& extra = {})
        : port_(FreePort()) {
        const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir_.Path("key.pem") +
                                    "' -out '" + dir_.Path("cert.pem") +
                                    "' -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
        if (std::system(openssl.c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificate");
        dir_.Write("password", "secret\n");
        std::vector<std::string> args = {EMAILCLIENT_TEST_PYTHON,
                                         EMAILCLIENT_HOSTILE_IMAP_SCRIPT,
                                         "--port",
                                         std::to_string(port_),
                                         "--cert",
                                         dir_.Path("cert.pem"),
                                         "--key",
                                         dir_.Path("key.pem"),
                                         "--mode",
                                         mode,
                                         "--state",
                                         dir_.Path("state"),
                                         "--log",
                                         dir_.Path("log")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), mails.begin(), mails.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Listening(port_)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the hostile IMAP server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~HostileImap() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    HostileImap(const HostileImap&) = delete;
    HostileImap& operator=(const HostileImap&) = delete;

    std::string Options() const {
        return "--imap imaps://localhost:" + std::to_string(port_) + "/INBOX --user status --password-file '" +
               dir_.Path("password") + "' --ca-file '" + dir_.Path("cert.pem") + "'";
    }
    // Where each mail is now: its UID, by folder ("INBOX 1 a.eml").
    std::map<std::string, std::string> Folders() const {
        std::map<std::string, std::string> where;
        std::istringstream lines(dir_.Read("state"));
        std::string folder, uid, name;
        while (lines >> folder >> uid >> name)
            where[folder] += (where[folder].empty() ? "" : " ") + uid;
        return where;
    }
    std::string Log() const { return dir_.Read("log"); }

private:
    test::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

struct MeasuredRun {
    int ExitCode = -1;
    long PeakKiB = 0; // the program's own peak resident memory
    std::string Output;
};

// One run of the program, its peak resident memory taken from its own
// rusage (wait4), not from the test's other children.
MeasuredRun RunMeasured(const std::string& arguments, const test::TempDir& dir) {
    const std::string out = dir.Path("measured.out");
    const std::string line =
        "exec " + test::Quote(kReceiverProgram) + " " + arguments + " </dev/null >'" + out + "' 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    MeasuredRun run;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
        run.ExitCode = WEXITSTATUS(status);
    run.PeakKiB = usage.ru_maxrss;
    run.Output = ReadAll(out);
    return run;
}

std::string GoodMail(test::TempDir& dir, const std::string& name, const std::string& serial) {
    return dir.Write(name, MakeMail(InfoText("Hostile", serial), {{"a.ezip", Ezip(GoodZip(serial))}},
                                    "<" + serial + "@test>"));
}

std::string StoreIn(const test::TempDir& dir) {
    return " --store '" + dir.Path("store") + "' --config /dev/null";
}

// A fetch that does not bring the whole mail is a failure of that mail: it
// stays in INBOX untouched, the run names it and fails; the mail after it
// is handled as usual. A server that goes away or a folder made anew ends
// the run with what really happened.
TEST(ImapFault, AFetchThatFailsLeavesTheMailWhereItIsAndTheRunFails) {
    struct Case {
        const char* Mode;
        const char* Said;     // in the run's output
        const char* Inbox;    // UIDs left in INBOX after the run
        const char* Processed;
        int Archives;
    };
    const Case cases[] = {
        {"cut", "UID 1 left in place in INBOX", "1", "2", 1},
        {"stall", "UID 1 left in place in INBOX", "1", "2", 1},
        {"silent", "UID 1 left in place in INBOX", "1", "2", 1},
        {"short", "UID 1 left in place in INBOX", "1", "2", 1},
        // Gone for good: nothing more can be done in this run.
        {"vanish", "the mails not yet read stay in INBOX for the next run", "1 2", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        test::TempDir dir;
        HostileImap server(c.Mode, {GoodMail(dir, "a.eml", "SN-1"), GoodMail(dir, "b.eml", "SN-2")}, {"--bad-uids", "1"});
        const auto start = std::chrono::steady_clock::now();
        const auto run = Receiver("ingest " + server.Options() + " --imap-timeout 3" + StoreIn(dir));
        // A server that stops sending is given up after --imap-timeout, not
        // after libcurl's own 120 s or the request's 600 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
        EXPECT_EQ(run.ExitCode, 1) << run.Output;
        EXPECT_NE(run.Output.find(c.Said), std::string::npos) << run.Output;
        EXPECT_EQ(run.Output.find("UIDVALIDITY"), std::string::npos) << run.Output;
        auto folders = server.Folders();
        EXPECT_EQ(folders["INBOX"], c.Inbox) << server.Log();
        EXPECT_EQ(folders["Processed"], c.Processed) << server.Log();
        EXPECT_EQ(folders["Rejected"], "") << server.Log();
        EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), c.Archives);
        EXPECT_EQ(CountFiles(dir.Path("store") + "/rejected"), 0) << run.Output;
    }
}

// The folder made anew after the first mail was recorded: the move of that
// mail names the old UIDVALIDITY and is refused, the run stops and says so;
// the next run reads the folder afresh and files nothing twice.
TEST(ImapFault, AFolderMadeAnewMidRunStopsTheRunAndTheNextFilesEachMailOnce) {
    test::TempDir dir;
    HostileImap server("new-validity", {GoodMail(dir, "a.eml", "SN-1"), GoodMail(dir, "b.eml", "SN-2")});
    const std::string store = StoreIn(dir);
    auto run = Receiver("ingest " + server.Options() + store);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find("the UIDVALIDITY of INBOX changed during the run (from 7 to 8"), std::string::npos)
        << run.Output;
    EXPECT_EQ(server.Folders()["INBOX"], "1 2") << server.Log();

    run = Receiver("ingest " + server.Options() + store);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(server.Folders()["Processed"], "1 2") << server.Log();
    EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 2);
    const auto csv = Receiver("export --csv" + store);
    EXPECT_EQ(Count(csv.Output, ",accepted,"), 2) << csv.Output;
}

// The UIDVALIDITY changed between the run's STATUS and its listing: nothing
// was read under the old one, so the folder is listed under the new one.
TEST(ImapFault, AUidvalidityChangedBeforeTheListingIsTakenAsItIsNow) {
    test::TempDir dir;
    HostileImap server("late-validity", {GoodMail(dir, "a.eml", "SN-1"), GoodMail(dir, "b.eml", "SN-2")});
    const auto run = Receiver("ingest " + server.Options() + StoreIn(dir));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("the UIDVALIDITY of INBOX changed before its listing (from 7 to 8)"), std::string::npos)
        << run.Output;
    EXPECT_EQ(server.Folders()["Processed"], "1 2") << server.Log();
    EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 2);
}

// A listing with numbers no mail can have: the run fails naming them, not
// with a library's word for a number out of range, and the mails stay.
TEST(ImapFault, AListingWithImpossibleNumbersIsNamedAndTheMailsStay) {
    test::TempDir dir;
    HostileImap server("impossible", {GoodMail(dir, "a.eml", "SN-1"), GoodMail(dir, "b.eml", "SN-2")},
                       {"--bad-uids", "2"});
    const auto run = Receiver("ingest " + server.Options() + StoreIn(dir));
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find("the server listed an impossible UID or size in INBOX"), std::string::npos)
        << run.Output;
    for (const char* word : {"stoll", "stoull", "out_of_range"})
        EXPECT_EQ(run.Output.find(word), std::string::npos) << run.Output;
    EXPECT_EQ(server.Folders()["INBOX"], "1 2") << server.Log();
}

// A server that lists 1000 bytes and sends 300 MB: the fetch stops at the
// limit on the bytes that came, the mail is refused as too large and moved
// to Rejected, and the run's memory stays far below what was sent.
TEST(ImapFault, ASizeThatLiesIsJudgedOnTheBytesReceivedWithBoundedMemory) {
    test::TempDir dir;
    HostileImap server("huge", {GoodMail(dir, "a.eml", "SN-1")}, {"--huge-bytes", std::to_string(300 << 20)});
    const auto run = RunMeasured("ingest " + server.Options() + " --max-mail-bytes 1000000" + StoreIn(dir), dir);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("1 mails: 0 accepted, 0 duplicates, 1 rejected (mail-too-large 1)"), std::string::npos)
        << run.Output;
    EXPECT_EQ(server.Folders()["Rejected"], "1") << server.Log();
    EXPECT_EQ(server.Folders()["INBOX"], "") << server.Log();
    EXPECT_LT(run.PeakKiB, 200 * 1024) << run.Output;
}

// A server whose answer to a command never ends (300 MB of untagged lines):
// libcurl ends the command past 300 kB; the run fails saying so, with its
// memory bounded, and the mails stay where they are.
TEST(ImapFault, AnAnswerThatDoesNotEndIsRefusedWithBoundedMemory) {
    test::TempDir dir;
    HostileImap server("flood", {GoodMail(dir, "a.eml", "SN-1")}, {"--huge-bytes", std::to_string(300 << 20)});
    const auto run = RunMeasured("ingest " + server.Options() + StoreIn(dir), dir);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find("UID SEARCH failed: Too large response"), std::string::npos) << run.Output;
    EXPECT_EQ(server.Folders()["INBOX"], "1") << server.Log();
    EXPECT_LT(run.PeakKiB, 200 * 1024) << run.Output;
}

// INTERNALDATE's zone: the arrival time (the archive's name) is UTC.
TEST(ImapFault, TheArrivalTimeTakesTheZoneOfInternaldateIntoAccount) {
    const std::pair<const char*, const char*> cases[] = {
        {"17-Dec-2026 23:30:00 +0200", "/2026-12-17/SN-1_20261217T213000Z_"},
        {"17-Dec-2026 23:30:00 +0530", "/2026-12-17/SN-1_20261217T180000Z_"},
        {"17-Dec-2026 23:30:00 -0500", "/2026-12-18/SN-1_20261218T043000Z_"},
        {" 7-Dec-2026 01:02:03 +0000", "/2026-12-07/SN-1_20261207T010203Z_"},
    };
    for (const auto& [date, path] : cases) {
        SCOPED_TRACE(date);
        test::TempDir dir;
        HostileImap server("normal", {GoodMail(dir, "a.eml", "SN-1")}, {"--internaldate", date});
        const std::string store = StoreIn(dir);
        const auto run = Receiver("ingest " + server.Options() + store);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        const auto files = test::RunCommand("cd '" + dir.Path("store") + "' && find . -name '*.zip'");
        EXPECT_NE(files.Output.find(path), std::string::npos) << files.Output;
    }
}

} // namespace
