// The IMAP source against a private Dovecot over TLS.

#include "receiver/mail/Recognise.h"

#include "Dovecot.h"
#include "Postgres.h"
#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace receivertest;

namespace {

// What the client built, decoded from each fixture mail's container.
std::set<std::string> ClientArchives(const std::vector<std::string>& mails) {
    // The set holds whole archive contents, not names, so comparing it with the store's archives
    // ignores the order of the mails and the file names chosen for them.
    std::set<std::string> zips;
    // The files c.ezip and c.zip are overwritten for each mail, so an archive has to be read into
    // the set before the next turn of the loop.
    test::TempDir dir;
    for (const std::string& file : mails) {
        Transmission t;
        Refusal refusal;
        // This function returns a value, so the ASSERT macros, which return nothing, cannot be
        // used here. ADD_FAILURE marks the test as failed and the loop goes on.
        if (!RecogniseMail(ReadAll(file), {}, t, refusal))
            ADD_FAILURE() << file << ": " << refusal.Detail;
        dir.Write("c.ezip", t.Container);
        EXPECT_EQ(DecodeEzipFile(dir.Path("c.ezip"), dir.Path("c.zip")), 0);
        zips.insert(dir.Read("c.zip"));
    }
    return zips;
}

// The six fixture mails, unpacked into `dir` and delivered to the INBOX.
std::vector<std::string> DeliverFixture(const test::TempDir& dir, Dovecot& dovecot) {
    // The returned paths point into `dir`, so the caller's TempDir must outlive them:
    // ClientArchives reads the same files again after the run.
    const auto mails = FixtureMails(ExtractFixture(dir));
    for (const auto& mail : mails)
        dovecot.Deliver(mail);
    return mails;
}

// The store in `dir`, with no configuration file to read.
std::string StoreIn(const test::TempDir& dir) {
    // The leading blank lets callers append this straight to a command. Runs that must see each
    // other's results have to be given the same string.
    return " --store '" + dir.Path("store") + "' --config /dev/null";
}

// Runs the receiver twice on one mailbox and one store. The expected archives are decoded here
// from the fixture files themselves, so the comparison does not rest on the receiver's own report.
TEST(Imap, FilesTheClientsArchivesByteForByteAndMovesTheMailsToProcessed) {
    test::TempDir dir;
    Dovecot dovecot;
    const auto mails = DeliverFixture(dir, dovecot);
    const std::string store = StoreIn(dir);

    auto run = Receiver("ingest " + dovecot.Options() + store);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("6 mails: 6 accepted, 0 duplicates, 0 rejected"), std::string::npos) << run.Output;
    EXPECT_EQ(StoredArchives(dir.Path("store")), ClientArchives(mails));
    // In Dovecot's Maildir layout the root folder is the INBOX and the other mailboxes are
    // subfolders with a leading dot. An empty root and six mails in .Processed mean that the mails
    // were moved, not copied.
    EXPECT_EQ(MailsIn(dovecot.Maildir()), 0);
    EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Processed"), 6);

    run = Receiver("ingest " + dovecot.Options() + store);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("0 mails"), std::string::npos) << run.Output;
    // Still six after the second run: it found an empty INBOX and added nothing to the store.
    EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 6);

    run = Receiver("machines --json" + store);
    EXPECT_NE(run.Output.find("\"serial\": \"S1\""), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("\"serial\": \"S2\""), std::string::npos) << run.Output;
}

// Both ways to be refused in one run: three of the six fixture mails exceed 100000 bytes, and the
// extra mail is small enough to be fetched but is not the client's. That gives 3 + 1 = 4 rejected
// and 6 - 3 = 3 accepted out of 7.
TEST(Imap, MailsOverTheSizeLimitAreNotFetchedButMovedToRejected) {
    test::TempDir dir;
    Dovecot dovecot;
    DeliverFixture(dir, dovecot);
    dovecot.Deliver(dir.Write("hostile.eml", "From: a@b\r\nSubject: x\r\n\r\nnot ours\r\n"));
    const std::string store = StoreIn(dir);
    auto run = Receiver("ingest " + dovecot.Options() + " --max-mail-bytes 100000" + store);
    // Refused mails are a normal result, so the run still ends with 0.
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("7 mails: 3 accepted, 0 duplicates, 4 rejected (mail-too-large 3, not-ours 1)"),
              std::string::npos)
        << run.Output;
    EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Rejected"), 4);
    EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Processed"), 3);
    // The reason must also survive the run: it is asked for again by a separate command that reads
    // the store.
    run = Receiver("rejected --json" + store);
    EXPECT_NE(run.Output.find("it was not fetched"), std::string::npos) << run.Output;
}

TEST(Imap, AKillBeforeTheMoveIsCompletedByTheNextRun) {
    for (const std::string step : {"after-filing", "in-transaction", "before-move"}) {
        SCOPED_TRACE(step);
        // Each step gets its own folder and server, so what one killed run leaves behind cannot
        // help or disturb the next case.
        test::TempDir dir;
        Dovecot dovecot;
        DeliverFixture(dir, dovecot);
        const std::string store = StoreIn(dir);
        const auto killed = Receiver("ingest " + dovecot.Options() + store, "STATUSRECEIVER_TEST_KILL_AT=" + step);
        // 137 is 128 + 9, the shell's code for a process ended by SIGKILL, which leaves no chance
        // to clean up. It also proves that the step was reached: a run that passed it by would
        // have ended normally.
        EXPECT_EQ(killed.ExitCode, 137) << killed.Output;
        // The same mailbox and store, this time without the kill. This run has to finish whatever
        // state the first one left, wherever it stopped.
        const auto again = Receiver("ingest " + dovecot.Options() + store);
        EXPECT_EQ(again.ExitCode, 0) << again.Output;
        EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Processed"), 6);
        // Exactly six: an archive already filed before the kill must not be filed again under a
        // second name, and none may be missing.
        EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 6);
        EXPECT_EQ(CountFiles(dir.Path("store"), ".filing"), 0);
        const auto csv = Receiver("export --csv" + store);
        // The index must agree with the files, with one accepted row for each mail. The CSV passes
        // through printf '%s' so that percent signs and backslashes in it stay as they are, and
        // grep -c counts the matching lines.
        EXPECT_EQ(test::RunCommand("printf '%s' " + test::Quote(csv.Output) + " | grep -c ',accepted,'").Output, "6\n");
    }
}

// A rejected mail whose run was killed before the move: the next run finds
// it recorded and moves it where the first would have, to Rejected.
TEST(Imap, ARejectedMailMetAgainAfterAKillGoesToRejected) {
    struct Case {
        const char* Name;
        std::string Mail;
    };
    // One mail is refused for its content, the other for its size: its 200000 filler bytes are
    // twice the limit of 100000 set below.
    const Case cases[] = {
        {"not ours", "From: a@b\r\nSubject: x\r\n\r\nnot ours\r\n"},
        {"over the limit, not fetched", "From: a@b\r\nSubject: x\r\n\r\n" + std::string(200000, 'x') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        Dovecot dovecot;
        dovecot.Deliver(dir.Write("mail.eml", c.Mail));
        // Both runs share this string, so the second meets the mail with the same limit and the
        // same store as the first.
        const std::string options = "ingest " + dovecot.Options() + " --max-mail-bytes 100000" + StoreIn(dir);
        const auto killed = Receiver(options, "STATUSRECEIVER_TEST_KILL_AT=before-move");
        EXPECT_EQ(killed.ExitCode, 137) << killed.Output;
        // The kill came before the move, so the mail is still in the INBOX and the next run is
        // bound to meet it again.
        EXPECT_EQ(MailsIn(dovecot.Maildir()), 1);
        const auto again = Receiver(options);
        EXPECT_EQ(again.ExitCode, 0) << again.Output;
        // The mail is known from the index and not judged afresh. Its recorded status must then
        // decide the folder, since a handled mail may equally have been an accepted one.
        EXPECT_NE(again.Output.find("1 already handled"), std::string::npos) << again.Output;
        EXPECT_EQ(MailsIn(dovecot.Maildir()), 0);
        EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Rejected"), 1);
        EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Processed"), 0);
    }
}

TEST(Imap, OnlyTlsWithATrustedCertificateAndTheRightPassword) {
    test::TempDir dir;
    Dovecot dovecot;
    const std::string store = StoreIn(dir);
    // The options are put together by hand here, so that each run below can have just one thing
    // wrong.
    const std::string password = " --user status --password-file '" + dovecot.PasswordFile() + "'";
    // The system's CAs do not know the test certificate.
    auto run = Receiver("ingest --imap " + dovecot.Url() + password + store);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    // The exit code alone would also fit a server that cannot be reached, so the message has to
    // name the certificate.
    EXPECT_NE(run.Output.find("certificate"), std::string::npos) << run.Output;
    run = Receiver("ingest --imap imap://localhost/INBOX" + password + store);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find("imaps://"), std::string::npos) << run.Output;
    // This run is given the right CA file, so the TLS connection can succeed and the password is
    // what fails. Neither the wrong password nor the right one may show up in the output.
    const std::string wrong = dir.Write("wrong", "nope\n");
    run = Receiver("ingest --imap " + dovecot.Url() + " --user status --password-file '" + wrong + "' --ca-file '" +
                   dovecot.CaFile() + "'" + store);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_EQ(run.Output.find("nope"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find(Dovecot::Password()), std::string::npos) << run.Output;
}

// A server without MOVE (and one without UIDPLUS too): a limited IMAP proxy
// in front of Dovecot hides the capability and refuses the command. The
// mails still end in Processed, each filed once, through COPY, \Deleted and
// EXPUNGE (UID EXPUNGE where UIDPLUS allows it).
class LimitedImap {
public:
    LimitedImap(const Dovecot& dovecot, const std::string& hide, const std::string& log)
        : port_(FreePort()) {
        pid_ = ::fork();
        // The child turns into the proxy script. If that fails, _exit ends it without running the
        // exit handlers or flushing the buffers it inherited from the test program.
        if (pid_ == 0) {
            // The proxy presents Dovecot's own certificate and key, so a receiver that trusts
            // Dovecot's CA file accepts the proxy as well.
            const std::string port = std::to_string(port_), upstream = std::to_string(dovecot.Port());
            ::execl(EMAILCLIENT_TEST_PYTHON, EMAILCLIENT_TEST_PYTHON, EMAILCLIENT_IMAP_PROXY_SCRIPT, "--port",
                    port.c_str(), "--upstream-port", upstream.c_str(), "--cert", dovecot.CaFile().c_str(), "--key",
                    dovecot.KeyFile().c_str(), "--log", log.c_str(), "--hide", hide.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The script needs time to open its port, and a receiver started too early would be
        // refused. The port is tried every 50 ms for up to 20 seconds, on a clock that changes of
        // the system time do not affect.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Listening(port_)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the IMAP proxy did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~LimitedImap() {
        ::kill(pid_, SIGTERM);
        // Waiting for the child after the signal reaps it and makes sure that the proxy has gone
        // before the test continues.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same process a second time.
    LimitedImap(const LimitedImap&) = delete;
    LimitedImap& operator=(const LimitedImap&) = delete;
    std::string Url() const { return "imaps://localhost:" + std::to_string(port_) + "/INBOX"; }

private:
    int port_;
    pid_t pid_ = -1;
};

TEST(Imap, WithoutMoveTheMailsAreCopiedFlaggedAndExpungedIntoProcessedEachFiledOnce) {
    struct Case {
        const char* Hide;
        const char* Expunge; // the command that must end each mail's stay in INBOX
    };
    // With only MOVE hidden the receiver can still expunge single mails by UID. With UIDPLUS
    // hidden too, only the plain EXPUNGE remains.
    for (const Case& c : {Case{"MOVE", "UID EXPUNGE "}, Case{"MOVE,UIDPLUS", " EXPUNGE"}}) {
        SCOPED_TRACE(c.Hide);
        test::TempDir dir;
        Dovecot dovecot;
        const auto mails = DeliverFixture(dir, dovecot);
        // With this mail both target folders are used: six mails go to Processed and one to
        // Rejected, which makes the seven copies, flags and expunges counted below.
        dovecot.Deliver(dir.Write("hostile.eml", "From: a@b\r\nSubject: x\r\n\r\nnot ours\r\n"));
        const std::string log = dir.Path("imap.log");
        // Declared after the folder and the server, the proxy is destroyed before them, so its log
        // folder and its upstream last as long as it runs.
        LimitedImap proxy(dovecot, c.Hide, log);
        const std::string options = " --imap " + proxy.Url() + " --user status --password-file '" +
                                    dovecot.PasswordFile() + "' --ca-file '" + dovecot.CaFile() + "'";
        const std::string store = StoreIn(dir);

        // The proxy works as told: it hides the capability and refuses MOVE.
        auto run = Receiver("ingest" + options + store);
        EXPECT_EQ(run.ExitCode, 0) << run.Output << dir.Read("imap.log");
        EXPECT_NE(run.Output.find("7 mails: 6 accepted, 0 duplicates, 1 rejected (not-ours 1)"), std::string::npos)
            << run.Output;
        EXPECT_EQ(MailsIn(dovecot.Maildir()), 0) << dir.Read("imap.log");
        EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Processed"), 6);
        EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Rejected"), 1);
        EXPECT_EQ(StoredArchives(dir.Path("store")), ClientArchives(mails));
        // Read before the second run, so the counts cover the commands of the first run alone.
        const std::string commands = dir.Read("imap.log");
        EXPECT_EQ(commands.find("MOVE"), std::string::npos) << "MOVE was never tried\n" << commands;
        EXPECT_EQ(Count(commands, "UID COPY "), 7) << commands;
        EXPECT_EQ(Count(commands, "+FLAGS.SILENT (\\Deleted)"), 7) << commands;
        EXPECT_EQ(Count(commands, c.Expunge), 7) << commands;

        // Nothing is left to read; nothing is filed twice.
        run = Receiver("ingest" + options + store);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_NE(run.Output.find("0 mails"), std::string::npos) << run.Output;
        EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 6);
        const auto csv = Receiver("export --csv" + store);
        EXPECT_EQ(Count(csv.Output, ",accepted,"), 6) << csv.Output;
        EXPECT_EQ(Count(csv.Output, ",duplicate,"), 0) << csv.Output;
    }
}

// A fleet: two runs at once, with their own stores' spool but one index and
// one store, over one folder of 200 mails: each mail filed once.
TEST(Imap, TwoRunsAtOnceOnPostgresqlFileEachMailOnce) {
    test::TempDir dir;
    Dovecot dovecot;
    const std::string ezip = Ezip(GoodZip());
    for (int i = 0; i < 200; ++i) {
        // The 200 mails are spread over 20 serials, ten each: mails 0 and 20 both belong to SN-0.
        // Their archives and Message-IDs differ, so none of them is a duplicate of another.
        const std::string serial = "SN-" + std::to_string(i % 20);
        dovecot.Deliver(dir.Write("mails/" + std::to_string(1000 + i) + ".eml",
                                  MakeMail(InfoText("Fleet", serial), {{"a.ezip", Ezip(GoodZip(std::to_string(i)))}},
                                           "<m" + std::to_string(i) + "@test>")));
    }
    dovecot.OpenMailbox();
    Postgres postgres;
    const std::string db = postgres.NewDatabase("fleet");
    // The command is built as text because both runs have to be started from one shell line, in
    // the background. Both name the same store and the same database.
    const std::string command = test::Quote(kReceiverProgram) + " ingest " + dovecot.Options() +
                                " --store '" + dir.Path("store") + "' --db '" + db +
                                "' --config /dev/null";
    // Both at once; each prints its summary and exit code.
    const auto both = test::RunCommand("(" + command + "; echo \"exit $?\") >'" + dir.Path("a.out") + "' 2>&1 & (" +
                                       command + "; echo \"exit $?\") >'" + dir.Path("b.out") + "' 2>&1 & wait");
    // The shell's wait returns only when both runs have ended, so both output files are complete
    // here.
    const std::string a = dir.Read("a.out"), b = dir.Read("b.out");
    EXPECT_NE(a.find("exit 0"), std::string::npos) << a;
    EXPECT_NE(b.find("exit 0"), std::string::npos) << b;
    // Only the total is checked, since how the mails are divided between the two runs depends on
    // timing.
    EXPECT_EQ(CountFiles(dir.Path("store"), ".zip"), 200) << a << b;
    EXPECT_EQ(MailsIn(dovecot.Maildir() + "/.Processed"), 200);
    EXPECT_EQ(MailsIn(dovecot.Maildir()), 0);
    const auto csv = Receiver("export --csv --store '" + dir.Path("store") + "' --db '" + db + "' --config /dev/null");
    EXPECT_EQ(test::RunCommand("printf '%s' " + test::Quote(csv.Output) + " | grep -c ',accepted,'").Output, "200\n");
    // Without a match grep -c still prints 0, though it exits with 1, so the output is compared
    // and not the exit code.
    EXPECT_EQ(test::RunCommand("printf '%s' " + test::Quote(csv.Output) + " | grep -c ',duplicate,'").Output, "0\n");
    // Nothing here forces the two runs to overlap: on a slow build one may
    // find every mail claimed or moved by the other, which is also correct.
}

} // namespace
