// The whole way: the real client transmits through the loopback SMTP server,
// which delivers into a Maildir; statusReceiver reads that Maildir, and the
// same mails over IMAP from a private Dovecot, and files exactly what the
// client built.

#include "Dovecot.h"
#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "TestPeers.h"
#include "transmission/StatusServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace receivertest;

namespace {

const std::string kClient = std::string(EMAILCLIENT_BINARY_DIR) + "/app/emailClient";
// The three serials, each once, in the machines listing.
void ExpectMachines(const std::string& options) {
    // The options begin with a blank of their own, so they are appended directly.
    const test::RunResult run = Receiver("machines --json" + options);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    for (const char* serial : {"E1", "E2", "E3"}) {
        const std::string field = std::string("\"serial\": \"") + serial + "\"";
        const size_t at = run.Output.find(field);
        EXPECT_NE(at, std::string::npos) << serial << "\n" << run.Output;
        // A second hit after the first would be a machine listed twice. If the first search
        // failed, at + 1 wraps to 0 and this search finds nothing either, so only the check above
        // reports the missing serial.
        EXPECT_EQ(run.Output.find(field, at + 1), std::string::npos) << serial << "\n" << run.Output;
    }
}

// The client's own --decode output is the yardstick: its three archives are collected by content
// and compared with what each store holds after reading the Maildir and after reading IMAP. Each
// source is read twice, to show that a second run changes nothing.
TEST(ReceiverEndToEnd, TheClientsThreeLinesAreFiledByteForByteFromMaildirAndImap) {
    test::TempDir dir;
    const std::string maildir = dir.Path("Maildir");
    TSmtpTestServer server({"--auth", "none", "--maildir", maildir});

    // Three lines of one site; the status mailbox is the only recipient, so
    // each line gives one mail.
    std::string ini = "[GENERAL]\r\nCustomer Name=ACME Print\r\nSending Method=0\r\nClient Type=1\r\n"
                      "[CUSTOMER CONTACT]\r\nLocation=Town\r\nName=Ann\r\nPhone=123\r\n"
                      "Email=ann@customer.example\r\n[RECIPIENTS]\r\nAddress00 Active=1\r\n"
                      "Address00 Email=" + std::string(StatusServerAddress) + "\r\n";
    for (int n = 0; n < 3; ++n) {
        const std::string machine = "machine" + std::to_string(n + 1);
        dir.Write(machine + "/logs/run.log", "exposure " + std::to_string(n) + "\r\n");
        dir.Write(machine + "/params.ini", std::string(5000 * (n + 1), static_cast<char>('a' + n)));
        ini += "[LINE " + std::to_string(n) + "]\r\nName=Line " + std::to_string(n + 1) +
               "\r\nActive=1\r\nSerial=E" + std::to_string(n + 1) +
               "\r\nUse Sub Folders=1\r\nFolder_00=" + dir.Path(machine) + "\r\n";
    }
    // The server chose its port on starting, so the ini can be finished only while it runs.
    ini += "[FILE FILTER]\r\nFilter 1 Active=1\r\nFilter 2 Active=1\r\n[MACHINE ACCOUNT]\r\n"
           "Host=127.0.0.1\r\nPort=" + std::to_string(server.Port()) + "\r\nTLS=off\r\n";
    dir.Write("data/emailClient.ini", ini);
    const test::RunResult client = test::RunCommand("cd / && " + test::Quote(kClient) + " --data-dir " +
                                                    test::Quote(dir.Path("data")) + " --transmit-now");
    ASSERT_EQ(client.ExitCode, 0) << client.Output;

    // What the client built: each mail's container, decoded by the client.
    const std::vector<TReceivedMail> mails = server.Mails();
    // The run must stop here on any other number, as the loop and the counts below build on three
    // mails.
    ASSERT_EQ(mails.size(), 3u);
    std::set<std::string> built;
    for (size_t n = 0; n < mails.size(); ++n) {
        const std::string ezip = dir.Path("built" + std::to_string(n) + ".ezip");
        // The first attachment the server saved is the container; at(0) throws if a mail came
        // without one.
        fs::copy_file(mails[n].All("part-file").at(0), ezip);
        const std::string zip = dir.Path("built" + std::to_string(n) + ".zip");
        const test::RunResult decoded =
            test::RunCommand(test::Quote(kClient) + " --decode " + test::Quote(ezip) + " " + test::Quote(zip));
        ASSERT_EQ(decoded.ExitCode, 0) << decoded.Output;
        built.insert(dir.Read("built" + std::to_string(n) + ".zip"));
    }
    // Equal archives would collapse in the set. Three entries therefore mean three different
    // archives, and comparing sets later accounts for every mail.
    ASSERT_EQ(built.size(), 3u);
    ASSERT_EQ(MailsIn(maildir), 3);

    // The same mails in the IMAP folder.
    Dovecot dovecot;
    // This copy has to come before the first ingest, which moves the mails out of the Maildir's
    // new/ folder.
    for (const auto& entry : fs::directory_iterator(maildir + "/new"))
        dovecot.Deliver(entry.path().string());

    // With a store for each source, both rounds can expect 3 accepted and 0 duplicates although
    // the mails are the same.
    const std::string local = " --store " + test::Quote(dir.Path("store-maildir")) + " --config /dev/null";
    const std::string imap = " --store " + test::Quote(dir.Path("store-imap")) + " --config /dev/null";
    // The mailbox is a folder on disk in both rounds, so the moves made over IMAP are checked in
    // the server's own files too.
    for (const auto& [source, options, mailbox] :
         {std::tuple{"--maildir " + test::Quote(maildir), local, maildir},
          std::tuple{dovecot.Options(), imap, dovecot.Maildir()}}) {
        SCOPED_TRACE(source);
        test::RunResult run = Receiver("ingest " + source + options);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_NE(run.Output.find("3 mails: 3 accepted, 0 duplicates, 0 rejected"), std::string::npos)
            << run.Output;
        const std::string storeDir = options == local ? dir.Path("store-maildir") : dir.Path("store-imap");
        // Compares whole contents, so one changed byte in any archive fails here.
        EXPECT_EQ(StoredArchives(storeDir), built);
        EXPECT_EQ(CountFiles(storeDir, ".json"), 3);
        EXPECT_EQ(MailsIn(mailbox), 0);
        EXPECT_EQ(MailsIn(mailbox + "/.Processed"), 3);
        // Also 0 when the folder was never created, since the count ignores a missing folder.
        EXPECT_EQ(MailsIn(mailbox + "/.Rejected"), 0);
        ExpectMachines(options);

        // Nothing new the second time.
        run = Receiver("ingest " + source + options);
        // A run that finds no mail still has to end with exit code 0.
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_NE(run.Output.find("0 mails"), std::string::npos) << run.Output;
        EXPECT_EQ(CountFiles(storeDir, ".zip"), 3);
        EXPECT_EQ(MailsIn(mailbox + "/.Processed"), 3);
        ExpectMachines(options);
    }
}

} // namespace
