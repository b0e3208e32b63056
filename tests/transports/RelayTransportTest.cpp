/*
 * Drives SendByRelayServer end to end, with a real mailer process talking to a test SMTP server on
 * 127.0.0.1. The fixture prepares a temporary folder with the mailer and an attachment; a test
 * starts its server, sends, then compares the returned text (empty means success), the mails the
 * server recorded and the two files left in the folder, EmailBody.txt and LastBLAT_Email.bat. The
 * server has to be started before the sending helper runs, because the helper compares the
 * process's children and open descriptors before and after the call. Tests that need another body,
 * their own threads or a mailer left running call SendByRelayServer directly.
 */
#include "TestPeers.h"

#include "platform/Process.h"
#include "transports/RelayTransport.h"
#include "transports/StopCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// The relay transport with a copy of our mailer in the data folder; the test
// runs from another current directory, so the mailer finds the body file only
// through the working directory it is given.
class RelayTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string mailer = MailerFolder() + "/" + MailerFile();
        // A fatal failure here also keeps the test body from running, so a mailer that was not
        // built shows up as its missing path and not as a string of failed sends.
        ASSERT_TRUE(std::filesystem::exists(mailer)) << mailer;
        std::filesystem::copy_file(mailer, Folder.File(MailerFile()));
        Attachment = Folder.File("Customer - Line 1.ezip");
        // 13 is odd, so i * 13 % 256 passes through all 256 byte values before it repeats: 0, 13,
        // 26 and so on. The 3000 bytes therefore hold NUL, CR, LF and bytes above 127, which a
        // transfer in text mode would damage.
        for (int i = 0; i < 3000; ++i)
            AttachmentBytes += static_cast<char>(i * 13 % 256);
        WriteWholeFile(Attachment, AttachmentBytes);
        Options.Folder = Folder.Path();
        Options.MailerFolder = Folder.Path();
        // Counts the calls made while a send waits for the mailer; a test that needs other
        // behaviour replaces this function before it sends.
        Options.ServePendingEvents = [this] { ++Pumped; };
    }

    // Sends with a fixed body whose line break is a bare LF, so that the conversion to CRLF can be
    // seen in the results. Around the call it checks that no descriptor stays open and no child
    // process is left over. The test server is itself a child, which is why the lists are compared
    // with each other and not with an empty one.
    std::string Send(const std::string& attachment, const std::string& subject,
                     const std::string& recipient, const std::string& sender,
                     const std::string& server) {
        const int descriptors = OpenDescriptorCount();
        const std::vector<pid_t> children = ChildProcesses();
        const std::string result = SendByRelayServer(attachment, subject, "Info\nblock", recipient,
                                                     sender, server, Options);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_EQ(ChildProcesses(), children);
        return result;
    }

    static std::string MailerFolder() { return PeerPath(EMAILCLIENT_BINARY_DIR "/app"); }
    static std::string MailerFile() { return platform::ExecutableFileName("blat"); }

    static std::string Server(const TSmtpTestServer& server) {
        return "127.0.0.1:" + std::to_string(server.Port());
    }

    TTempFolder Folder;
    std::string Attachment;
    std::string AttachmentBytes;
    TRelayOptions Options;
    int Pumped = 0;
};

TEST_F(RelayTransportTest, DeliversThroughTheMailer) {
    TSmtpTestServer server;
    // The mailer beside the program, the files in a data folder of their own.
    Options.MailerFolder = MailerFolder();
    // The double quotes in the subject have to survive twice: as an argument of the direct call
    // and in the command line written to the record, which is run further down.
    EXPECT_EQ(Send(Attachment, "Line 1 of \"Customer\"", "a@example.com,b@example.com",
                   "relay@customer.example", Server(server)),
              "");
    EXPECT_GE(Pumped, 1);
    // The LF inside the body became CRLF, and a final line break was added because the body had
    // none.
    EXPECT_EQ(ReadWholeFile(Folder.File("EmailBody.txt")), "Info\r\nblock\r\n");

    std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("mail-from"), "relay@customer.example");
    EXPECT_EQ(mails[0].All("rcpt"), (std::vector<std::string>{"a@example.com", "b@example.com"}));
    EXPECT_EQ(mails[0].Get("subject"), "Line 1 of \"Customer\"");
    EXPECT_EQ(mails[0].Get("from-address"), "relay@customer.example");
    EXPECT_EQ(mails[0].Get("mime-version"), "1.0");
    EXPECT_EQ(mails[0].Get("part-text"), "Info\r\nblock\r\n");
    // The attachment is entry 1 among the part file names but entry 0 among the saved files, so
    // the two indexes differ on purpose.
    EXPECT_EQ(mails[0].All("part-filename")[1], "Customer - Line 1.ezip");
    EXPECT_EQ(ReadWholeFile(mails[0].All("part-file")[0]), AttachmentBytes);

    // The record repeats the call when run by hand.
    const std::string record = ReadWholeFile(Folder.File("LastBLAT_Email.bat"));
    // On a shorter record size() - 2 would wrap around and substr would throw, so the test stops
    // here first.
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record.substr(record.size() - 2), "\r\n");
    // The first LF is also the last character, so the record is exactly one line.
    EXPECT_EQ(record.find("\n"), record.size() - 1);
    EXPECT_EQ(RunCallRecord(Folder.Path(), "LastBLAT_Email.bat"), 0);
    mails = server.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].Get("subject"), mails[0].Get("subject"));
    EXPECT_EQ(mails[1].All("rcpt"), mails[0].All("rcpt"));
}

// A body that ends in its own line break (the info block) gets no second one:
// the mail ends as the machine account's does.
TEST_F(RelayTransportTest, ABodyEndingInALineBreakGetsNoSecond) {
    TSmtpTestServer server;
    const std::string body = "<CUSTOMER>=C\r\n<LOCATION>=Town\r\n";
    EXPECT_EQ(SendByRelayServer("", "Line 1", body, "a@example.com", "relay@customer.example",
                                Server(server), Options),
              "");
    EXPECT_EQ(ReadWholeFile(Folder.File("EmailBody.txt")), body);
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("part-text"), body);
}

// With an empty path the option is left out altogether, and the mail is a single text part instead
// of a multipart message.
TEST_F(RelayTransportTest, WithoutAttachmentPathNoAttachmentOption) {
    TSmtpTestServer server;
    EXPECT_EQ(Send("", "Line 1", "a@example.com", "relay@customer.example", Server(server)), "");
    EXPECT_EQ(ReadWholeFile(Folder.File("LastBLAT_Email.bat")).find("-attach"), std::string::npos);
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("content-type"), "text/plain");
}

// Values with blanks stay one argument each: no value can add an option.
TEST_F(RelayTransportTest, ValuesCannotInjectOptions) {
    TSmtpTestServer server;
    const std::string secret = Folder.File("secret.txt");
    WriteWholeFile(secret, "the secret");
    const std::string inject = " -attach " + secret;
    // The first three cases append the option after a blank, once for each value. The fourth
    // brings its own quotes: put between plain quotes without escaping, it would close the
    // argument after the address and leave -attach and the path as arguments of their own.
    const struct {
        std::string Recipient, Sender, Server;
    } cases[] = {
        {"victim@example.com" + inject, "relay@customer.example", Server(server)},
        {"victim@example.com", "relay@customer.example" + inject, Server(server)},
        {"victim@example.com", "relay@customer.example", Server(server) + inject},
        {"victim@example.com\" -attach \"" + secret, "relay@customer.example", Server(server)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Recipient + " | " + c.Sender + " | " + c.Server);
        EXPECT_NE(Send("", "Line 1", c.Recipient, c.Sender, c.Server), "");
    }
    // The loop reports a leaked file by its content; the check after it is stricter and demands
    // that no mail arrived at all.
    for (const TReceivedMail& mail : server.Mails())
        EXPECT_EQ(mail.Raw.find("the secret"), std::string::npos);
    EXPECT_TRUE(server.Mails().empty());
}

TEST_F(RelayTransportTest, MailerFailuresComeBackAsText) {
    // This server refuses the one recipient, and its reply line must reach the caller's result
    // text.
    TSmtpTestServer server({"--reject", "nobody@example.com"});
    std::string result =
        Send(Attachment, "Line 1", "nobody@example.com", "relay@customer.example", Server(server));
    EXPECT_NE(result.find("550 5.1.1 no such user"), std::string::npos) << result;

    result = Send(Folder.File("missing.ezip"), "Line 1", "a@example.com", "relay@customer.example",
                  Server(server));
    EXPECT_NE(result.find("missing.ezip"), std::string::npos) << result;

    result = Send(Attachment, "Line 1", "a@example.com", "relay@customer.example",
                  "127.0.0.1:" + std::to_string(ClosedPort()));
    EXPECT_NE(result.find("Cannot connect"), std::string::npos) << result;
    EXPECT_TRUE(server.Mails().empty());
}

// Two threads share the two files: each mail must still carry its own body.
TEST_F(RelayTransportTest, CallsFromTwoThreadsTakeTurns) {
    TSmtpTestServer server;
    const std::string address = Server(server);
    std::string results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // Each thread has its own options without an event function, so Pumped is not changed
            // from two threads. The sending helper is avoided too: its child and descriptor counts
            // would pick up the other thread's mailer.
            TRelayOptions options;
            options.Folder = Folder.Path();
            options.MailerFolder = Folder.Path();
            results[i] = SendByRelayServer("", "Line " + std::to_string(i),
                                           "Body of line " + std::to_string(i), "a@example.com",
                                           "relay@customer.example", address, options);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(results[0], "");
    EXPECT_EQ(results[1], "");
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 2u);
    for (const TReceivedMail& mail : mails) {
        const std::string line = mail.Get("subject").substr(5);
        EXPECT_EQ(mail.Get("part-text"), "Body of line " + line + "\r\n");
    }
}

// A call from inside the event pump of a running call cannot wait for it.
TEST_F(RelayTransportTest, CallFromTheEventPumpIsRefused) {
    TSmtpTestServer server;
    std::string nested;
    bool once = false;
    Options.ServePendingEvents = [&] {
        if (once)
            return;
        // Set before the nested call, so that a pump running inside that call would return at once
        // instead of nesting further.
        once = true;
        nested = SendByRelayServer("", "Nested", "Body", "b@example.com", "relay@customer.example",
                                   Server(server), Options);
    };
    EXPECT_EQ(Send("", "Line 1", "a@example.com", "relay@customer.example", Server(server)), "");
    EXPECT_NE(nested.find("busy"), std::string::npos) << nested;
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("subject"), "Line 1");
}

TEST_F(RelayTransportTest, MissingMailerWritesNothing) {
    std::filesystem::remove(Folder.File(MailerFile()));
    WriteWholeFile(Folder.File("EmailBody.txt"), "previous body");
    WriteWholeFile(Folder.File("LastBLAT_Email.bat"), "previous call");
    // No server is started, since the call has to end before anything connects. The old contents
    // prove that the mailer is looked for before either file is written.
    EXPECT_EQ(Send(Attachment, "Line 1", "a@example.com", "relay@customer.example", "127.0.0.1"),
              "BLAT.EXE not found!");
    EXPECT_EQ(ReadWholeFile(Folder.File("EmailBody.txt")), "previous body");
    EXPECT_EQ(ReadWholeFile(Folder.File("LastBLAT_Email.bat")), "previous call");
}

TEST_F(RelayTransportTest, LineBreaksInValuesAreRefusedBeforeTheMailerRuns) {
    TSmtpTestServer server;
    EXPECT_NE(Send(Attachment, "Line 1\r\nBcc: x@example.com", "a@example.com",
                   "relay@customer.example", Server(server)),
              "");
    // The folder is new for each test, so a missing record shows that the value was refused before
    // the call was written down.
    EXPECT_FALSE(std::filesystem::exists(Folder.File("LastBLAT_Email.bat")));
    EXPECT_EQ(server.SessionCount(), 0);
}

TEST_F(RelayTransportTest, ShutdownEndsTheWaitAndLeavesTheMailer) {
    TSmtpTestServer server({"--silent"}); // the mailer waits for a greeting
    // Shutdown is reported from the first query on. The call is made directly because the helper
    // would count the surviving mailer as an error.
    Options.ShuttingDown = [] { return true; };
    const std::string result = SendByRelayServer(Attachment, "Line 1", "Body", "a@example.com",
                                                 "relay@customer.example", Server(server), Options);
    EXPECT_NE(result, "");
    // The mailer still runs; the test ends it.
    std::vector<pid_t> children = ChildProcesses();
    // The test server is a child as well; without it exactly the mailer must remain.
    children.erase(std::remove(children.begin(), children.end(), server.Pid()), children.end());
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(ChildRunning(children[0]));
    EXPECT_TRUE(EndChild(children[0]));
}

// A stop (the transmission is quitting) while the mailer waits for a server
// that never answers ends the mailer at once: the call fails as stopped and
// leaves no process behind.
TEST_F(RelayTransportTest, AStopRequestEndsTheMailer) {
    TSmtpTestServer server({"--silent"}); // the mailer waits for a greeting
    const std::string address = Server(server);
    const auto started = std::chrono::steady_clock::now();
    // The check turns true only after 500 ms, which leaves the mailer time to start and wait. The
    // object is named so that it stays in force during the send.
    const TScopedStopCheck stop([started] {
        return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(500);
    });
    EXPECT_EQ(Send(Attachment, "Line 1", "a@example.com", "relay@customer.example", address),
              "The sending was stopped: the mailer was ended before it was done.");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              3.0);
}

} // namespace

namespace {

// The mailer against a server that pauses while it takes the message: every
// byte of the attachment arrives once.
TEST_F(RelayTransportTest, EveryByteGoesOutOnceWhenTheServerStalls) {
    // More than a connection's send buffer holds, so that the writes wait.
    std::string bytes(6000000, '\0');
    // A fixed seed gives the same bytes on every run. Unlike the fixture's pattern, which repeats
    // every 256 bytes, this sequence shows a lost, doubled or swapped block.
    unsigned state = 5;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 23);
    }
    WriteWholeFile(Attachment, bytes);
    TSmtpTestServer server({"--stall", "1048576:0.4"});
    EXPECT_EQ(
        Send(Attachment, "Line 1", "status@example.com", "relay@customer.example", Server(server)),
        "");
    const std::vector<std::string> session = server.Session(1);
    EXPECT_GE(std::count(session.begin(), session.end(), "stalled"), 3)
        << "the server did not stall: the test proves nothing";
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print both 6,000,000-byte strings.
    EXPECT_TRUE(ReadWholeFile(mails[0].All("part-file").at(0)) == bytes)
        << "the attachment arrived changed";
}

} // namespace
