/*
 * Checks SendByMachineAccountWith from both ends: the text it returns, which is empty on success,
 * and what a local SMTP test server recorded of the conversation and the mail. A test picks the
 * server's behaviour through command line style options, builds an account for its port, calls the
 * fixture's Send and then reads Mails and Session. Tests with a table start one TSmtpTestServer
 * with a variant for each row, and the row's index selects the port, the mails and the session
 * log. Sessions are numbered from 1 and variants from 0. Send also compares open descriptors and
 * child processes before and after the call, so leaks show up in whichever test causes them.
 */
#include "TestPeers.h"

#include "transports/MachineAccountTransport.h"
#include "transports/MailMessage.h"
#include "transports/StopCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <random>

namespace {

// The match is on the start of a line and is case sensitive. So "AUTH" finds the command "AUTH
// LOGIN" but not the log line "auth-login machine", and the tests depend on that difference.
bool Contains(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// An absent prefix gives lines.size(), which is larger than any real index. A check that one line
// comes before another therefore fails when the first is missing, but holds when only the second
// is.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return lines.size();
}

// One server variant for each case of a table, from its Options.
template <class Cases> TServerVariants VariantsOf(const Cases& cases) {
    TServerVariants variants;
    // The table's order is kept, so index i means the same case in the table and in Port(i),
    // Mails(i) and Session(1, i).
    for (const auto& c : cases)
        variants.List.push_back(c.Options);
    return variants;
}

// Puts a CR before every LF without looking at what precedes it: "a\nb" becomes "a\r\nb", but text
// that already has CRLF would get a second CR. Pass it only text with bare line feeds.
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Every call must end with its connection closed and no descriptor or
// process of its own left.
class MachineAccountTest : public ::testing::Test {
protected:
    // Plain connections unless a test is about TLS: with "auto" no password
    // goes out without it.
    TMachineAccountCFG Account(int port, const std::string& user = "machine",
                               const std::string& tls = "off") {
        // Fields not set here keep the defaults of TMachineAccountCFG. The password is the one the
        // test server accepts, so a test of a failed login has to overwrite it afterwards.
        TMachineAccountCFG account;
        account.Host = "127.0.0.1";
        account.Port = port;
        account.User = user;
        account.Password = TSmtpTestServer::Password();
        account.TLS = tls;
        return account;
    }

    // Returns the sender's text, empty on success. The default attachment path names no existing
    // file, so a test that gives none sends a plain text message. Start the server before calling
    // this: its descriptors and processes are then in both snapshots and do not count as leaks.
    std::string Send(const TMachineAccountCFG& account, const std::string& recipient,
                     const std::string& attachment = "/nonexistent/file.ezip",
                     const std::string& subject = "Line 1", const std::string& body = "Body\r\n",
                     const std::string& senderName = "Customer",
                     TMachineAccountOptions options = {}) {
        const int descriptors = OpenDescriptorCount();
        const std::vector<pid_t> children = ChildProcesses();
        const std::string result = SendByMachineAccountWith(account, options, attachment, subject,
                                                            body, recipient, senderName);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns a string. A leak is reported and the caller still
        // gets its result.
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a descriptor was left open";
        EXPECT_EQ(ChildProcesses(), children);
        return result;
    }

    // gtest builds a new fixture object for each test, so files of the same name in different
    // tests do not share a folder object.
    TTempFolder Folder;
};

TEST_F(MachineAccountTest, DeliversMailWithAttachmentAfterAuthLogin) {
    TSmtpTestServer server;
    std::string bytes;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. All byte
    // values can occur, including NUL, CR and LF, which the attachment's encoding has to carry
    // unchanged.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i)
        bytes += static_cast<char>(random() & 0xFF);
    const std::string attachment = Folder.File("Müller - Line 1.ezip");
    WriteWholeFile(attachment, bytes);
    // Long enough for several encoded words, with characters of 2, 3 and 4
    // bytes that a careless split would cut in two.
    const std::string sender =
        "Müller Drucktechnik GmbH & Co. KG – Werk Süd, Ärger ÖÜ äöü ß 日本語 😀 Ende";
    // A line with a single dot would end the message early if it went out as it is, and the line
    // with two dots must keep both. The text comes back unchanged at the end of the test only if
    // dots are added and removed correctly.
    const std::string body = "Customer: Müller\r\nLine: 1\r\n.\r\n..two dots\r\n";

    // The quoted name "Doe, Jane" contains a comma, so the recipient list cannot simply be split
    // at commas. Two recipients must come out, not three.
    const std::string result =
        Send(Account(server.Port()), "status@example.com, \"Doe, Jane\" <jane@example.org>",
             attachment, "Line 1", body, sender);
    ASSERT_EQ(result, "");

    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    const TReceivedMail& mail = mails[0];
    EXPECT_EQ(mail.Get("mail-from"), MachineAccountSender);
    // The envelope's recipients are checked here, and the addresses in the To header separately
    // below. They travel by different ways, and one could be right while the other is wrong.
    EXPECT_EQ(mail.All("rcpt"),
              (std::vector<std::string>{"status@example.com", "jane@example.org"}));
    EXPECT_EQ(mail.Get("authenticated"), "1");
    EXPECT_EQ(mail.Get("from-name"), sender);
    EXPECT_EQ(mail.Get("from-address"), MachineAccountSender);
    EXPECT_EQ(mail.All("to-address"),
              (std::vector<std::string>{"status@example.com", "jane@example.org"}));
    // The first recipient was given as a bare address, so its name is empty. The second name
    // arrives without its quotes.
    EXPECT_EQ(mail.All("to-name"), (std::vector<std::string>{"", "Doe, Jane"}));
    EXPECT_EQ(mail.Get("subject"), "Line 1");
    EXPECT_EQ(mail.Get("date-valid"), "1");
    EXPECT_EQ(mail.Get("mime-version"), "1.0");
    EXPECT_EQ(mail.Get("content-type"), "multipart/mixed");
    EXPECT_EQ(mail.Get("bare-lf"), "0");
    // An empty or non-numeric value makes std::stoi throw, which gtest reports as a failure too.
    EXPECT_LE(std::stoi(mail.Get("longest-line")), 78);
    EXPECT_EQ(mail.All("part-type"),
              (std::vector<std::string>{"text/plain", "application/octet-stream"}));
    // Index 0 is the body text and index 1 the attachment, in the order that the part types above
    // establish.
    EXPECT_EQ(mail.All("part-encoding")[1], "base64");
    EXPECT_EQ(mail.All("part-disposition")[1], "attachment");
    EXPECT_EQ(mail.All("part-filename")[1], "Müller - Line 1.ezip");
    // The body already ends with CRLF, so nothing is appended to it. Compare the plain message
    // test, where a body without a final line end gains one.
    EXPECT_EQ(mail.Get("part-text"), body);
    EXPECT_EQ(ReadWholeFile(mail.Get("part-file")), bytes);

    const std::vector<std::string> session = server.Session(1);
    EXPECT_TRUE(Contains(session, "AUTH LOGIN"));
    EXPECT_TRUE(Contains(session, "auth-login machine"));
    EXPECT_TRUE(Contains(session, "MAIL FROM:<" + std::string(MachineAccountSender) + ">"));
    // The log's last line is "closed", so the one before it is the last command. It has to be
    // QUIT: the client says goodbye instead of just dropping the connection.
    EXPECT_EQ(session.end()[-2], "QUIT");
}

TEST_F(MachineAccountTest, MissingAttachmentSendsPlainMessage) {
    TSmtpTestServer server;
    // Bare line feeds and no line end after the last line, so the sender has to convert the one
    // and add the other. The umlauts make sure that the text survives its encoding.
    const std::string body = "Grüße aus der Druckerei\nzweite Zeile";
    ASSERT_EQ(Send(Account(server.Port()), "status@example.com", Folder.File("missing.ezip"),
                   "Line 2", body),
              "");
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("content-type"), "text/plain");
    EXPECT_EQ(mails[0].Get("mime-version"), "1.0");
    EXPECT_EQ(mails[0].All("part").size(), 1u);
    EXPECT_EQ(mails[0].Get("part-filename"), "");
    // What arrives has CRLF between the two lines and one more CRLF at the end.
    EXPECT_EQ(mails[0].Get("part-text"), Crlf(body) + "\r\n");
}

TEST_F(MachineAccountTest, AuthenticatesOnlyWhenUserSetAndLoginOffered) {
    struct Case {
        const char* Offered;
        const char* User;
        bool ExpectAuth;
    };
    // Only AUTH LOGIN is used. When the server offers just PLAIN or nothing, or no user is set,
    // the mail still goes out without a login, because none of these servers demands one.
    const Case cases[] = {
        {"LOGIN,PLAIN", "machine", true}, {"LOGIN", "machine", true}, {"PLAIN", "machine", false},
        {"none", "machine", false},       {"LOGIN,PLAIN", "", false},
    };
    std::vector<std::vector<std::string>> variants;
    for (const Case& c : cases)
        variants.push_back(std::vector<std::string>{"--auth", c.Offered});
    const TSmtpTestServer servers(TServerVariants{variants});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.Offered) + " user=" + c.User);
        EXPECT_EQ(Send(Account(servers.Port(i), c.User), "status@example.com"), "");
        EXPECT_EQ(servers.Mails(i).size(), 1u);
        const std::vector<std::string> session = servers.Session(1, i);
        // Looks for the command in upper case, so the server's own "auth-" log lines cannot
        // satisfy the check.
        EXPECT_EQ(Contains(session, "AUTH"), c.ExpectAuth);
        if (c.ExpectAuth) {
            EXPECT_TRUE(Contains(session, "auth-result LOGIN ok"));
        }
    }
}

TEST_F(MachineAccountTest, NegativeRepliesEndWithTheServersText) {
    struct Case {
        std::vector<std::string> Options;
        std::string Password;
        std::string ExpectedText;
    };
    // Each row fails at another step: the sender is refused for want of a login, the login itself
    // is refused, and one recipient is refused. In the first row the client adds its own
    // explanation after the server's text, since the reply alone would not say why no login was
    // tried.
    const Case cases[] = {
        // PLAIN only and authentication required: no AUTH is tried, so the
        // server refuses the sender.
        {{"--auth", "PLAIN", "--require-auth"},
         TSmtpTestServer::Password(),
         "530 5.7.0 Authentication required (no login was made: the mail server offers no AUTH "
         "LOGIN)"},
        {{}, "wrong password", "The mail server refused the login: 535"},
        {{"--reject", "nobody@example.com"}, TSmtpTestServer::Password(), "550 5.1.1 no such user"},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.ExpectedText);
        TMachineAccountCFG account = Account(servers.Port(i));
        account.Password = c.Password;
        // Both recipients are used in every row. In the last row the server refuses only the
        // second, and the check for no mails shows that the first does not get the mail alone.
        const std::string result = Send(account, "status@example.com, nobody@example.com");
        EXPECT_NE(result.find(c.ExpectedText), std::string::npos) << result;
        EXPECT_TRUE(servers.Mails(i).empty());
        const std::vector<std::string> session = servers.Session(1, i);
        // A refusal must not cut the conversation short: QUIT is still sent and the connection is
        // closed after it.
        EXPECT_EQ(session.back(), "closed");
        EXPECT_TRUE(Contains(session, "QUIT"));
    }
}

TEST_F(MachineAccountTest, FallsBackToHeloWhenEhloIsRefused) {
    TSmtpTestServer server({"--refuse-ehlo"});
    EXPECT_EQ(Send(Account(server.Port()), "status@example.com"), "");
    EXPECT_EQ(server.Mails().size(), 1u);
    const std::vector<std::string> session = server.Session(1);
    EXPECT_LT(IndexOf(session, "EHLO"), IndexOf(session, "HELO"));
    // HELO brings no list of extensions, so the client learns of no AUTH LOGIN. It sends the mail
    // without a login although a user is set.
    EXPECT_FALSE(Contains(session, "AUTH"));
}

TEST_F(MachineAccountTest, StartTlsFollowsTheTlsSetting) {
    const TTestCertificates& certificates = TestCertificates();
    const std::vector<std::string> tlsServer = {"--cert", certificates.CertFile, "--key",
                                                certificates.KeyFile};
    // ExtraCA goes into the options as an additional CA file; when it is empty, the test CA is
    // unknown to the client. ErrorPart matters only in the rows that expect no delivery.
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        std::string Tls;
        std::string ExtraCA;
        bool Delivered;
        bool OverTls;
        std::string ErrorPart;
    };
    const std::vector<std::string> otherName = {"--cert", certificates.OtherNameCertFile, "--key",
                                                certificates.KeyFile};
    // With "auto", a certificate that fails its check ends the session instead of falling back to
    // a plain connection. "off" ignores the STARTTLS that the server offers and delivers in the
    // clear, and "required" fails when there is nothing to upgrade to.
    const Case cases[] = {
        {"trusted", tlsServer, "auto", certificates.CAFile, true, true, ""},
        {"trusted, required", tlsServer, "required", certificates.CAFile, true, true, ""},
        {"not in the system store", tlsServer, "auto", "", false, false, "certificate"},
        {"for another name", otherName, "auto", certificates.CAFile, false, false, "certificate"},
        {"off", tlsServer, "off", "", true, false, ""},
        {"required, not offered", {}, "required", "", false, false, "STARTTLS"},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Name);
        TMachineAccountOptions options;
        options.ExtraCAFile = c.ExtraCA;
        const std::string result =
            Send(Account(servers.Port(i), "machine", c.Tls), "status@example.com", "/nonexistent",
                 "Line 1", "Body", "Customer", options);
        const std::vector<TReceivedMail> mails = servers.Mails(i);
        const std::vector<std::string> session = servers.Session(1, i);
        if (c.Delivered) {
            EXPECT_EQ(result, "");
            ASSERT_EQ(mails.size(), 1u);
            EXPECT_EQ(mails[0].Get("tls"), c.OverTls ? "1" : "0");
            // With TLS off the command must not be sent at all, even though that server has a
            // certificate.
            EXPECT_EQ(Contains(session, "STARTTLS"), c.OverTls);
            if (c.OverTls) {
                // The order is the point here: the login may start only after the connection has
                // been upgraded.
                EXPECT_LT(IndexOf(session, "STARTTLS"), IndexOf(session, "AUTH"));
            }
        } else {
            EXPECT_NE(result.find(c.ErrorPart), std::string::npos) << result;
            EXPECT_TRUE(mails.empty());
            // The password never goes out when the server cannot protect it.
            EXPECT_FALSE(Contains(session, "AUTH"));
            // The failure comes before the envelope, so the server does not even learn the
            // sender's address.
            EXPECT_FALSE(Contains(session, "MAIL"));
        }
    }
}

TEST_F(MachineAccountTest, SilentServerEndsWithTimeout) {
    TSmtpTestServer server({"--silent"});
    TMachineAccountOptions options;
    // The arguments are seconds and microseconds, so this is 0.3 seconds. It keeps the test short,
    // and the server does not answer however long the wait is.
    options.Timeouts.Reply = Poco::Timespan(0, 300 * 1000);
    const std::string result = Send(Account(server.Port()), "status@example.com", "/nonexistent",
                                    "Line 1", "Body", "Customer", options);
    EXPECT_NE(result.find("did not answer"), std::string::npos) << result;
}

TEST_F(MachineAccountTest, ConnectionFailuresGiveTheirReason) {
    // User and TLS setting are left at their defaults, as the call fails before either could play
    // a part.
    TMachineAccountCFG account;
    account.Host = "127.0.0.1";
    account.Port = ClosedPort();
    std::string result = Send(account, "status@example.com");
    EXPECT_NE(result.find("Cannot connect to the mail server 127.0.0.1:"), std::string::npos)
        << result;
    EXPECT_NE(result.find("refused"), std::string::npos) << result;

    // Only the host changes, so the error must come from the empty name. Its wording is left open
    // and just has to be non-empty.
    account.Host = "";
    EXPECT_NE(Send(account, "status@example.com"), "");
}

TEST_F(MachineAccountTest, HeaderValuesCannotAddHeadersOrRecipients) {
    TSmtpTestServer server;
    // Both values carry a line break followed by a header, and the sender's name also has an empty
    // line, which would end the headers and start a false body.
    ASSERT_EQ(Send(Account(server.Port()), "status@example.com", "/nonexistent",
                   "Line 1\r\nBcc: evil@example.com", "Body",
                   "Customer\r\nBcc: evil2@example.com\r\n\r\nfake body"),
              "");
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    // Recipients may come only from the recipient argument; nothing in the subject or the name
    // adds to the envelope.
    EXPECT_EQ(mails[0].All("rcpt"), std::vector<std::string>{"status@example.com"});
    const std::vector<std::string> headers = mails[0].All("header");
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "Bcc"), 0);
    EXPECT_EQ(mails[0].Get("subject").find_first_of("\r\n"), std::string::npos);
    // The real body is the whole text, so the empty line in the sender's name did not end the
    // headers early.
    EXPECT_EQ(mails[0].Get("part-text"), "Body\r\n");
}

TEST_F(MachineAccountTest, BadInputFailsBeforeConnecting) {
    TSmtpTestServer server;
    // Three unusable recipients and one unknown TLS setting. In the last row the recipient is
    // valid, so the setting alone has to cause the error.
    const struct {
        std::string Recipient;
        std::string Tls;
    } cases[] = {
        {"status@example.com\r\nRCPT TO:<evil@example.com>", "auto"},
        {"not an address", "auto"},
        {"", "auto"},
        {"status@example.com", "sometimes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Recipient + " / " + c.Tls);
        EXPECT_NE(Send(Account(server.Port(), "machine", c.Tls), c.Recipient), "");
    }
    // The server is listening and would have counted a connection, so 0 shows that all the rows
    // were turned down before connecting.
    EXPECT_EQ(server.SessionCount(), 0);
}

// The text between the first start and the end after it; empty when absent.
std::string Between(const std::string& text, const std::string& start, const std::string& end) {
    const std::size_t from = text.find(start);
    if (from == std::string::npos)
        return {};
    // The search begins behind the start text, which matters when that text contains the end mark
    // itself: with the start boundary=" and the end ", a search from the beginning would stop at
    // the opening quote. In "a<b>c" with "<" and ">", from is 1 and to is 3, which leaves 3 - 1 -
    // 1 = 1 character, "b".
    const std::size_t to = text.find(end, from + start.size());
    return to == std::string::npos ? std::string()
                                   : text.substr(from + start.size(), to - from - start.size());
}

// "The message (<figure> kB) is larger than the mail server accepts" followed
// by rest, with the figure of the 20000-byte attachment's message.
bool SaysTooLarge(const std::string& result, const std::string& rest) {
    const std::string figure =
        Between(result, "The message (", " kB) is larger than the mail server accepts");
    // The sentence must open the result, and the figure may hold only digits and dots. This is
    // checked before std::stod, which throws when it finds no number.
    if (result.rfind("The message (", 0) != 0 || figure.empty() ||
        figure.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    const double kB = std::stod(figure);
    const std::string expected =
        "The message (" + figure + " kB) is larger than the mail server accepts" + rest;
    // Base64 turns 20000 bytes into 6667 groups of 4, or 26668 characters, to which line ends and
    // headers are added. The range leaves room for these without fixing their length, while the
    // text around the figure is compared exactly.
    return kB > 20 && kB < 40 && result == expected;
}

// The same size and seed give the same bytes on every run. A size of 0 gives an empty string.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += static_cast<char>(random() & 0xFF);
    return bytes;
}

// What arrives is what the whole-message builder makes of the same input, byte
// for byte, though the message was streamed and dot-stuffed piece by piece.
TEST_F(MachineAccountTest, StreamedMessageEqualsTheBuilder) {
    TSmtpTestServer server;
    const std::string attachment = Folder.File("Customer - Line 1.ezip");
    // Neither a multiple of 3 nor of 57, and more than one block.
    const std::string bytes = RandomBytes(3 * TMailMessageSource::DefaultBlock + 100, 11);
    WriteWholeFile(attachment, bytes);
    const std::string body = "Customer: C\r\n.\r\n.starts with a dot\r\nlast";
    ASSERT_EQ(
        Send(Account(server.Port()), "status@example.com", attachment, "Line 1", body, "Customer"),
        "");
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    const std::string& raw = mails[0].Raw;
    // These three values are taken from the mail that arrived and handed to the builder, because
    // the test does not choose them. Everything else the builder gets comes from the test's own
    // input, so a difference there is still found.
    const std::string id = Between(raw, "Message-ID: <", "@");
    const std::string boundary = Between(raw, "boundary=\"", "\"");
    const std::string date = Between(raw, "Date: ", "\r\n");
    ASSERT_FALSE(id.empty() || boundary.empty() || date.empty()) << raw.substr(0, 600);

    // The fields from here on must say the same as the arguments of Send above. Changing one side
    // without the other makes the comparison fail for no fault of the sender.
    TMailMessage message;
    message.From = TMailAddress{"Customer", MachineAccountSender};
    message.To = {{"", "status@example.com"}};
    message.Subject = "Line 1";
    message.BodyText = body;
    message.Date = date;
    message.AttachmentPath = attachment;
    message.MessageIdLocal = id;
    message.Boundary = boundary;
    std::string wire;
    std::string error;
    ASSERT_TRUE(BuildMailMessage(message, wire, error)) << error;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both messages in full when they
    // differ.
    EXPECT_TRUE(raw == wire) << "the streamed message differs from the builder's";
    EXPECT_EQ(ReadWholeFile(mails[0].All("part-file").at(0)), bytes);
    // The size announced with MAIL FROM is the message's.
    EXPECT_TRUE(Contains(server.Session(1), "MAIL FROM:<" + std::string(MachineAccountSender) +
                                                "> SIZE=" + std::to_string(wire.size())));
}

TEST_F(MachineAccountTest, MessagesAboveTheServersLimitAreRefusedWithBothSizes) {
    const std::string attachment = Folder.File("big.ezip");
    WriteWholeFile(attachment, RandomBytes(20000, 3));
    // The first server states its limit of 5000 bytes up front. The second gives the client no
    // limit to compare with and applies the same 5000 only once the message has been sent.
    const TSmtpTestServer servers(TServerVariants{{
        {"--size", "5000"},
        {"--size", "0", "--refuse-larger", "5000"},
    }});

    // Announced: nothing of the message goes out.
    std::string result = Send(Account(servers.Port(0)), "status@example.com", attachment);
    // A kilobyte is 1000 bytes in these texts: 5000 bytes read as 5.0 kB, where units of 1024
    // would give 4.9.
    EXPECT_TRUE(SaysTooLarge(result, " (5.0 kB).")) << result;
    std::vector<std::string> session = servers.Session(1, 0);
    EXPECT_FALSE(Contains(session, "MAIL"));
    EXPECT_FALSE(Contains(session, "DATA"));
    // Giving up before MAIL still ends the session properly.
    EXPECT_TRUE(Contains(session, "QUIT"));

    // Not announced: the 552 after DATA reads the same way.
    result = Send(Account(servers.Port(1)), "status@example.com", attachment);
    EXPECT_TRUE(SaysTooLarge(result, ": 552 5.3.4 Message size exceeds fixed maximum message size"))
        << result;
    session = servers.Session(1, 1);
    EXPECT_TRUE(Contains(session, "MAIL FROM:<" + std::string(MachineAccountSender) + ">"));
    // Without an announced limit the SIZE parameter is left out of MAIL FROM, and the line above
    // shows that the command itself was sent.
    EXPECT_FALSE(Contains(session, "MAIL FROM:<" + std::string(MachineAccountSender) + "> SIZE"));
    EXPECT_TRUE(servers.Mails(0).empty());
    EXPECT_TRUE(servers.Mails(1).empty());
}

TEST_F(MachineAccountTest, TlsAutoNeverSendsThePasswordInTheClear) {
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        std::string Tls;
        std::string User;
        bool Delivered;
        bool Authenticated;
        std::string ResultPart;
    };
    // On a plain connection "auto" sends the mail only when there is no password to protect: no
    // user is set, or the server offers no login. The first row has both a user and an offered
    // login, so it stops, and its text names the setting TLS=off. The last row gets as far as the
    // recipient, and its error adds that no login was made.
    const Case cases[] = {
        // What a legacy server, or STARTTLS stripped from the reply, looks like.
        {"login offered, no STARTTLS", {}, "auto", "machine", false, false, "TLS=off"},
        {"the user allows it", {}, "off", "machine", true, true, ""},
        {"no user, nothing to protect", {}, "auto", "", true, false, ""},
        {"no login offered", {"--auth", "none"}, "auto", "machine", true, false, ""},
        {"no login offered, refused later",
         {"--auth", "none", "--reject", "status@example.com"},
         "auto",
         "machine",
         false,
         false,
         "550 5.1.1 no such user (no login was made: the mail server offers no AUTH LOGIN)"},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Name);
        const std::string result =
            Send(Account(servers.Port(i), c.User, c.Tls), "status@example.com");
        const std::vector<std::string> session = servers.Session(1, i);
        if (c.Delivered) {
            EXPECT_EQ(result, "");
        } else {
            EXPECT_NE(result.find(c.ResultPart), std::string::npos) << result;
        }
        EXPECT_EQ(servers.Mails(i).size(), c.Delivered ? 1u : 0u);
        EXPECT_EQ(Contains(session, "AUTH"), c.Authenticated);
        // Fails when the server logged a password in a row that expects no login. The row that
        // expects one may have the line.
        EXPECT_FALSE(Contains(session, "auth-password") && !c.Authenticated);
    }
}

// Data the server sends ahead of the TLS handshake came in the clear and may
// have been planted: it must never be read as an answer from inside TLS.
TEST_F(MachineAccountTest, DataBeforeTheTlsHandshakeEndsTheSession) {
    const TTestCertificates& certificates = TestCertificates();
    TSmtpTestServer server(
        {"--cert", certificates.CertFile, "--key", certificates.KeyFile, "--inject-before-tls"});
    TMachineAccountOptions options;
    // The certificate is made acceptable, so the early data is the only thing left that can end
    // the session.
    options.ExtraCAFile = certificates.CAFile;
    const std::string result = Send(Account(server.Port(), "machine", "auto"), "status@example.com",
                                    "/nonexistent", "Line 1", "Body", "Customer", options);
    EXPECT_EQ(result, "The mail server sent data before the TLS handshake.");
    const std::vector<std::string> session = server.Session(1);
    // Shows that the server really sent the extra data; without it the checks below could hold for
    // another reason.
    EXPECT_TRUE(Contains(session, "injected"));
    EXPECT_FALSE(Contains(session, "AUTH"));
    EXPECT_FALSE(Contains(session, "MAIL"));
    EXPECT_TRUE(server.Mails().empty());
}

// Whatever the server does, the session ends, and the text names the bound.
// A reply's code is its last line's; lines that disagree leave nothing to
// trust and fail with the whole reply shown.
TEST_F(MachineAccountTest, AMultiLineReplyCountsOnlyWhenItsLinesAgree) {
    struct Case {
        std::vector<std::string> Options;
        std::string Expected; // empty: delivered
    };
    // The bar separates the lines of one reply, and a dash after the code says that more lines
    // follow. The first two rows disagree in either direction, so neither a good last line nor a
    // good first line is enough. In the third the codes agree and the texts are joined into "550
    // no rejected"; in the fourth two 250 lines count as success.
    const Case cases[] = {
        {{"--data-reply", "250-ok|550 rejected"},
         "The mail server sent a reply whose lines disagree: 250-ok / 550 rejected"},
        {{"--data-reply", "550-ok|250 queued"},
         "The mail server sent a reply whose lines disagree: 550-ok / 250 queued"},
        {{"--data-reply", "550-no|550 rejected"},
         "The mail server refused the message: 550 no rejected"},
        {{"--data-reply", "250-queued|250 as 42"}, ""},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Options[1]);
        const std::string result = Send(Account(servers.Port(i)), "status@example.com");
        if (c.Expected.empty())
            EXPECT_EQ(result, "");
        else
            EXPECT_NE(result.find(c.Expected), std::string::npos) << result;
    }
}

// A large message to a server that takes it slowly: the whole conversation
// lasts longer than the session's own limit, but the limit grows with the
// message (a second for every SlowestUploadBytesPerSecond bytes), and every
// piece is taken within the reply limit, so the mail goes through.
TEST_F(MachineAccountTest, TheSessionLimitGrowsWithTheMessage) {
    const std::string attachment = Folder.File("large.ezip");
    const std::string bytes = RandomBytes(3000000, 9);
    WriteWholeFile(attachment, bytes);
    const TSmtpTestServer server({"--auth", "none", "--slow-intake", "1000000"});
    TMachineAccountOptions options;
    // The reply to the message's end comes once the server has read what the
    // connection's buffers hold (megabytes): on a loaded machine that takes
    // its time.
    options.Timeouts.Reply = Poco::Timespan(60, 0);
    // This one second alone would not be enough. Base64 makes 4000000 characters out of the
    // 3000000 bytes, which at 50000 bytes a second adds at least 80 seconds to the limit.
    options.Timeouts.Session = Poco::Timespan(1, 0);
    options.Timeouts.SlowestUploadBytesPerSecond = 50000;
    // A steady clock is not moved by changes to the system time, so the duration below can be
    // relied on.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(Account(server.Port()), "status@example.com", attachment, "Line 1", "Body\r\n",
                   "Customer", options),
              "");
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
        << "the intake was not slow: the session's own limit was never at stake";
    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(ReadWholeFile(mails[0].Get("part-file")) == bytes);
}

// A message of exactly the size the server announces is within its limit.
TEST_F(MachineAccountTest, AMessageOfExactlyTheServersSizeIsSent) {
    const std::string attachment = Folder.File("exact.ezip");
    WriteWholeFile(attachment, RandomBytes(20000, 5));
    // Stays 0 if no SIZE is found in the log, and the check after the loop then stops the test
    // before it uses a meaningless limit.
    std::uint64_t size = 0;
    {
        // The first send only serves to learn the size of the message, under a limit far too large
        // to get in the way.
        const TSmtpTestServer probe({"--size", "100000000"});
        ASSERT_EQ(Send(Account(probe.Port()), "status@example.com", attachment), "");
        for (const std::string& line : probe.Session(1)) {
            // The text searched for has 6 characters, so the number starts at at + 6. In "MAIL
            // FROM:<a@b> SIZE=123" this reads 123.
            const auto at = line.find(" SIZE=");
            if (line.rfind("MAIL", 0) == 0 && at != std::string::npos)
                size = std::stoull(line.substr(at + 6));
        }
        ASSERT_GT(size, 20000u);
    }
    // The second limit is one byte too small. This works only while each send of the same input
    // gives a message of the same length, so whatever differs between sends, such as the message
    // id or the date, must keep its width.
    const TSmtpTestServer servers(TServerVariants{{
        {"--size", std::to_string(size)},
        {"--size", std::to_string(size - 1)},
    }});
    EXPECT_EQ(Send(Account(servers.Port(0)), "status@example.com", attachment), "");
    EXPECT_EQ(servers.Mails(0).size(), 1u);
    const std::string refused = Send(Account(servers.Port(1)), "status@example.com", attachment);
    EXPECT_NE(refused.find("is larger than the mail server accepts"), std::string::npos) << refused;
}

TEST_F(MachineAccountTest, HostileRepliesHitTheirBounds) {
    struct Case {
        std::vector<std::string> Options;
        double ReplySeconds;
        double SessionSeconds;
        std::string Expected;
    };
    // In each row one bound is set, or left, to be reached first. The reply that comes in small
    // pieces meets the 5 seconds for one reply, far below the 600 for the session. With delayed
    // replies none takes 5 seconds, but together they pass 0.4. The last two rows are stopped by
    // the number of lines and by the length of a line, not by time.
    const Case cases[] = {
        // Long enough for the first line to come on a loaded machine.
        {{"--trickle", "0.05"},
         5,
         600,
         "The mail server did not complete its reply within 5 seconds (the limit for one "
         "reply)."},
        {{"--delay", "0.1"},
         5,
         0.4,
         "The conversation with the mail server took longer than 0.4 seconds (the limit for one "
         "session)."},
        {{"--endless-reply"}, 5, 600, "The mail server sent a reply of more than 1000 lines."},
        {{"--long-line", "20000"},
         5,
         600,
         "The mail server sent a reply line longer than 8192 characters."},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Expected);
        TMachineAccountOptions options;
        // Timespan counts whole microseconds, so 0.4 seconds become 400000. The limits also appear
        // in the expected texts, and a change to a number in the table has to be made there as
        // well.
        options.Timeouts.Reply =
            Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(c.ReplySeconds * 1e6));
        options.Timeouts.Session =
            Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(c.SessionSeconds * 1e6));
        EXPECT_EQ(Send(Account(servers.Port(i)), "status@example.com", "/nonexistent", "Line 1",
                       "Body", "Customer", options),
                  c.Expected);
        EXPECT_TRUE(servers.Mails(i).empty());
    }
}

} // namespace

namespace {

// Counts all the matching lines, for checks where a single occurrence would prove too little.
std::size_t CountOf(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A refusal names what was refused. Many servers give their verdict on the
// sender only in the reply to RCPT TO or to the message's end.
TEST_F(MachineAccountTest, ARefusalNamesTheSenderTheRecipientOrTheMessage) {
    struct Case {
        std::vector<std::string> Options;
        std::string Expected;
    };
    const std::string sender = MachineAccountSender;
    // The first four replies all come to RCPT TO, so the step in the conversation cannot tell a
    // refused sender from a refused recipient; only the reply's content can. The last two do the
    // same for the end of the message. A temporary 452 is worded like a permanent refusal, and the
    // server's own text is passed on in full in every row.
    const Case cases[] = {
        {{"--rcpt-reply", "553 5.7.1 <" + sender + ">: Sender address rejected: not owned by user"},
         "The mail server refused the sender " + sender + ": 553 5.7.1 <" + sender +
             ">: Sender address rejected: not owned by user"},
        {{"--rcpt-reply", "550 5.1.8 Bad sender's system address"},
         "The mail server refused the sender " + sender +
             ": 550 5.1.8 Bad sender's system address"},
        {{"--rcpt-reply", "550 5.1.1 <status@example.com>: Recipient address rejected: unknown"},
         "The mail server refused the recipient status@example.com: 550 5.1.1 "
         "<status@example.com>: Recipient address rejected: unknown"},
        {{"--rcpt-reply", "452 4.2.2 Mailbox full"},
         "The mail server refused the recipient status@example.com: 452 4.2.2 Mailbox full"},
        {{"--data-reply", "550 5.7.60 Client does not have permissions to send as this sender"},
         "The mail server refused the sender " + sender +
             ": 550 5.7.60 Client does not have permissions to send as this sender"},
        {{"--data-reply", "554 5.6.0 Message rejected"},
         "The mail server refused the message: 554 5.6.0 Message rejected"},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(Send(Account(servers.Port(i)), "status@example.com"), c.Expected);
        // A reply to the message's end comes after the whole message has been transferred, so the
        // absence of a mail is asserted only for refusals at RCPT TO.
        if (c.Options[0] == "--rcpt-reply") {
            EXPECT_TRUE(servers.Mails(i).empty());
        }
    }
}

// A server that pauses while it takes the message (a busy server, a congested
// link), or that takes it a few bytes at a time: the socket's writes then end
// part-way through a piece, and every byte must still go out exactly once,
// over a plain connection and inside TLS.
TEST_F(MachineAccountTest, EveryByteGoesOutOnceWhateverTheServerPauses) {
    const TTestCertificates& certificates = TestCertificates();
    const std::string attachment = Folder.File("Customer - Line 1.ezip");
    // More than the system lets a connection hold in its send buffer (4 MB
    // on Linux), so that the writes have to wait for the server.
    const std::string bytes = RandomBytes(6000000, 21);
    WriteWholeFile(attachment, bytes);
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        std::string Tls;
        std::string Proof; // the server's log line that shows it misbehaved
        std::size_t ProofCount;
    };
    const std::vector<std::string> stall = {"--auth", "none", "--stall", "1048576:0.4"};
    const std::vector<std::string> trickle = {"--auth", "none", "--byte-at-a-time", "300000"};
    // The options are taken by value, so the lists for the plain rows stay as they are and each
    // TLS row gets its own copy with the certificate added.
    auto overTls = [&](std::vector<std::string> options) {
        options.insert(options.end(),
                       {"--cert", certificates.CertFile, "--key", certificates.KeyFile});
        return options;
    };
    const Case cases[] = {
        {"stalls, plain", stall, "off", "stalled", 3},
        {"stalls, TLS", overTls(stall), "required", "stalled", 3},
        {"a few bytes at a time, plain", trickle, "off", "took ", 1},
        {"a few bytes at a time, TLS", overTls(trickle), "required", "took ", 1},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Name);
        TMachineAccountOptions options;
        options.ExtraCAFile = certificates.CAFile;
        // No user is set, so no login is involved. ASSERT ends the whole test at the first failing
        // row, as the checks below need a mail that has arrived.
        ASSERT_EQ(Send(Account(servers.Port(i), "", c.Tls), "status@example.com", attachment,
                       "Line 1", "Body\r\n", "Customer", options),
                  "");
        const std::vector<std::string> session = servers.Session(1, i);
        // Without this the test could pass against a server that took everything at once, and no
        // write would have ended part-way.
        EXPECT_GE(CountOf(session, c.Proof), c.ProofCount)
            << "the server did not misbehave: the case proves nothing";
        const std::vector<TReceivedMail> mails = servers.Mails(i);
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].Get("tls"), c.Tls == "off" ? "0" : "1");
        // The message that arrived has exactly the size that was announced ...
        const std::string announced = std::string("MAIL FROM:<") + MachineAccountSender +
                                      "> SIZE=" + std::to_string(mails[0].Raw.size());
        EXPECT_TRUE(Contains(session, announced)) << "announced and received sizes differ";
        // ... and carries the attachment byte for byte.
        EXPECT_TRUE(ReadWholeFile(mails[0].Get("part-file")) == bytes)
            << "the attachment arrived changed";
    }
}

// A server that stops reading in the middle of the message: a stop request
// still ends the call within the promised few seconds, inside TLS as well,
// though the socket has its writes waiting.
TEST_F(MachineAccountTest, AStopRequestEndsAnUploadTheServerNoLongerTakes) {
    const TTestCertificates& certificates = TestCertificates();
    const std::string attachment = Folder.File("Customer - Line 1.ezip");
    // As in the test before, the message is larger than the send buffer, so the upload cannot
    // finish into it while nobody reads.
    WriteWholeFile(attachment, RandomBytes(6000000, 23));
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        std::string Tls;
    };
    const Case cases[] = {
        {"plain", {"--auth", "none", "--stop-reading", "1"}, "off"},
        {"TLS",
         {"--auth", "none", "--stop-reading", "1", "--cert", certificates.CertFile, "--key",
          certificates.KeyFile},
         "required"},
    };
    const TSmtpTestServer servers(VariantsOf(cases));
    using Clock = std::chrono::steady_clock;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Name);
        TMachineAccountOptions options;
        options.ExtraCAFile = certificates.CAFile;
        // Asked to stop a second after the server stopped reading, once the
        // writes have filled the connection's buffers and wait.
        std::optional<Clock::time_point> stopAt;
        // Runs again and again during Send. It answers false until the log shows that the server
        // stopped reading, then sets stopAt one second ahead, and answers true from that moment
        // on. Once stopAt is set the log is no longer read. The lambda refers to stopAt, which
        // must therefore be declared before the check so that it outlives it.
        const TScopedStopCheck stop([&] {
            if (!stopAt && Contains(servers.SessionSoFar(1, i), "stopped reading"))
                stopAt = Clock::now() + std::chrono::seconds(1);
            return stopAt && Clock::now() >= *stopAt;
        });
        const std::string result = Send(Account(servers.Port(i), "", c.Tls), "status@example.com",
                                        attachment, "Line 1", "Body\r\n", "Customer", options);
        // Taken right after Send returns, so the time spent on the checks does not count.
        const Clock::time_point end = Clock::now();
        EXPECT_EQ(result, "The sending was stopped before the mail was complete.");
        // Must stay an ASSERT ahead of the next line, which reads *stopAt, and that is undefined
        // for an empty optional.
        ASSERT_TRUE(stopAt.has_value()) << "the server never stopped reading";
        // Measured from the moment of the stop request, not from the start of the upload, so the
        // time needed to fill the buffers does not matter.
        EXPECT_LT(end - *stopAt, std::chrono::seconds(10)) << "the stop request was not seen";
        EXPECT_TRUE(servers.Mails(i).empty());
    }
}

} // namespace
