/*
 * Runs the mailer program as a child process and checks it from the outside: its exit code, the
 * last line of its output, and what a loopback SMTP server received. Each test gets a folder of
 * its own holding a small body file, and further files written there can be named relatively on
 * the command line. Exit code 1 stands for a wrong call, 2 for a mail that could not be sent and 0
 * for success. Tests that need a server start it first and put its port into the arguments, then
 * read its mails and session log after the mailer has ended.
 */
#include "TestPeers.h"

#include "platform/Process.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Our mailer, run as the relay transport runs it: from its folder, with the
// body file named relatively.
class BlatTest : public ::testing::Test {
protected:
    void SetUp() override { WriteWholeFile(Folder.File("EmailBody.txt"), "Info\r\nblock\r\n"); }

    // Relative names such as "EmailBody.txt" in the arguments resolve because the child starts in
    // Folder; the program itself is given by its build path.
    platform::ProcessResult Run(const std::vector<std::string>& arguments) {
        platform::ProcessRequest request;
        request.Program = PeerPath(EMAILCLIENT_BLAT_PROGRAM);
        request.Arguments = arguments;
        request.WorkingDirectory = Folder.Path();
        return platform::RunProcess(request);
    }

    // The last line without its newlines: for "a\nbc\n", end is 3 and begin 1, which gives the two
    // characters "bc". Without an earlier newline begin is npos, and the unsigned end - begin
    // wraps to end + 1, the whole line. Empty output gives "".
    static std::string LastLine(const std::string& output) {
        const std::size_t end = output.find_last_not_of('\n');
        const std::size_t begin = output.find_last_of('\n', end);
        return output.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
    }

    // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
    // another.
    TTempFolder Folder;
};

TEST_F(BlatTest, WrongCallsExitWithOneAndSayWhy) {
    const struct {
        std::vector<std::string> Arguments;
        std::string Reason;
    } cases[] = {
        {{}, "body file"},
        {{"-to", "a@example.com"}, "body file"},
        {{"EmailBody.txt", "-f", "s@example.com", "-server", "127.0.0.1"}, "-to"},
        {{"EmailBody.txt", "-to", "a@example.com", "-server", "127.0.0.1"}, "-f"},
        {{"EmailBody.txt", "-to", "a@example.com", "-f", "s@example.com"}, "-server"},
        {{"EmailBody.txt", "-to", "a@example.com", "-f", "s@example.com", "-server"},
         "needs a value"},
        {{"EmailBody.txt", "-to", "a@example.com", "-to", "b@example.com", "-f", "s@example.com",
          "-server", "127.0.0.1"},
         "twice"},
        {{"EmailBody.txt", "-to", "a@example.com", "-f", "s@example.com", "-server", "127.0.0.1",
          "-cc", "x@example.com"},
         "unknown option"},
        {{"EmailBody.txt", "-to", "a@example.com", "-f", "s@example.com", "-server", "host:99999"},
         "port"},
        {{"EmailBody.txt", "-to", "a@example.com", "-f", "a@example.com, b@example.com", "-server",
          "127.0.0.1"},
         "single address"},
        {{"EmailBody.txt", "-to", "not an address", "-f", "s@example.com", "-server", "127.0.0.1"},
         "not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reason);
        const platform::ProcessResult result = Run(c.Arguments);
        EXPECT_EQ(result.ExitCode, 1);
        const std::string last = LastLine(result.Output);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(last.rfind("blat: ", 0), 0u) << result.Output;
        EXPECT_NE(last.find(c.Reason), std::string::npos) << result.Output;
    }
}

TEST_F(BlatTest, SendsToEveryRecipientOverAnyAddressOfTheServer) {
    TSmtpTestServer server;
    // Holds characters outside ASCII, so the comparison below also covers the encoding of the
    // header.
    const std::string subject = "Linie 1 – Grüße";
    // localhost may come first as ::1, where nobody listens; the next address works.
    const platform::ProcessResult result =
        Run({"EmailBody.txt", "-SUBJECT", subject, "-to", "a@example.com, Jane <b@example.org>",
             "-f", "Relay Sender <relay@customer.example>", "-server",
             "localhost:" + std::to_string(server.Port())});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    const std::vector<TReceivedMail> mails = server.Mails();
    // Stops the test here, since mails[0] below would be out of range on an empty list.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("mail-from"), "relay@customer.example");
    EXPECT_EQ(mails[0].Get("from-name"), "Relay Sender");
    EXPECT_EQ(mails[0].All("rcpt"), (std::vector<std::string>{"a@example.com", "b@example.org"}));
    EXPECT_EQ(mails[0].Get("subject"), subject);
    EXPECT_EQ(mails[0].Get("part-text"), "Info\r\nblock\r\n");
    EXPECT_EQ(mails[0].Get("content-type"), "text/plain");
    // Session waits for the connection to close and ends with "closed", so the last command is the
    // entry before it.
    const std::vector<std::string> session = server.Session(1);
    EXPECT_EQ(session.end()[-2], "QUIT");
}

TEST_F(BlatTest, SendFailuresExitWithTwo) {
    // Nothing listens here, so the cases with a missing file also show that the file is named in
    // the last line, not the refused connection.
    const std::string server = "127.0.0.1:" + std::to_string(ClosedPort());
    const struct {
        std::vector<std::string> Arguments;
        std::string Reason;
    } cases[] = {
        {{"EmailBody.txt", "-to", "a@example.com", "-f", "s@example.com", "-server", server},
         "Cannot connect"},
        {{"Missing.txt", "-to", "a@example.com", "-f", "s@example.com", "-server", server},
         "Missing.txt"},
        {{"EmailBody.txt", "-to", "a@example.com", "-f", "s@example.com", "-server", server,
          "-attach", "missing.ezip"},
         "missing.ezip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reason);
        const platform::ProcessResult result = Run(c.Arguments);
        EXPECT_EQ(result.ExitCode, 2);
        EXPECT_NE(LastLine(result.Output).find(c.Reason), std::string::npos) << result.Output;
    }
}

TEST_F(BlatTest, RefusesAMessageAboveTheServersLimitBeforeSendingIt) {
    TSmtpTestServer server({"--size", "5000"});
    std::string bytes;
    // 7 and 256 share no factor, so the bytes run through all 256 values before repeating.
    for (int i = 0; i < 20000; ++i)
        bytes += static_cast<char>(i * 7 % 256);
    WriteWholeFile(Folder.File("big.ezip"), bytes);
    const platform::ProcessResult result =
        Run({"EmailBody.txt", "-to", "a@example.com", "-f", "s@example.com", "-server",
             "127.0.0.1:" + std::to_string(server.Port()), "-attach", "big.ezip"});
    EXPECT_EQ(result.ExitCode, 2);
    const std::string last = LastLine(result.Output);
    // The 20000 bytes alone are 20 kB and base64 would make them 26668 characters, so the size
    // starts with 2 either way.
    EXPECT_EQ(last.rfind("blat: The message (2", 0), 0u) << last;
    EXPECT_NE(last.find(" kB) is larger than the mail server accepts (5.0 kB)."), std::string::npos)
        << last;
    const std::vector<std::string> session = server.Session(1);
    // No MAIL command may appear: the refusal has to come before the mail transaction starts.
    EXPECT_EQ(std::count_if(session.begin(), session.end(),
                            [](const std::string& l) { return l.rfind("MAIL", 0) == 0; }),
              0);
    EXPECT_TRUE(server.Mails().empty());
}

// The alias sender can be as long as the user types it: its header is folded.
TEST_F(BlatTest, ALongSenderNameIsFolded) {
    TSmtpTestServer server;
    std::string name;
    // Makes 1489 characters once the last space is gone, more than a single mail line may hold.
    for (int i = 0; i < 200; ++i)
        name += "Name" + std::to_string(i) + " ";
    // A trailing space would spoil the exact comparison with the received name.
    name.pop_back();
    const platform::ProcessResult result =
        Run({"EmailBody.txt", "-to", "a@example.com", "-f", name + " <relay@customer.example>",
             "-server", "127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("from-name"), name);
    EXPECT_EQ(mails[0].Get("from-address"), "relay@customer.example");
    // 998 characters is the limit of the mail format for a line, not counting its CRLF.
    EXPECT_LE(std::stoi(mails[0].Get("longest-line")), 998);
}

} // namespace
