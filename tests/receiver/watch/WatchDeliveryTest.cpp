// How the watch's digest goes out: to a webhook (a loopback HTTP server that
// answers as it is told), and once only when two watch runs start at once.

#include "receiver/store/Index.h"
#include "receiver/ingest/Ingest.h"
#include "receiver/watch/Watch.h"
#include "receiver/watch/Webhook.h"

#include "Postgres.h"
#include "ReceiverTestSupport.h"
#include "WatchTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "TestPeers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// The tests hand SendDigest their own clock as kT0 plus a number of hours, so due times and the
// timestamps in the posted JSON come out the same on each run. For example, kT0 + kHour is printed
// as 2026-12-17T13:00:00Z.
constexpr std::int64_t kT0 = 1797508800; // 2026-12-17T12:00:00Z
constexpr std::int64_t kHour = 3600;
const std::string kProgram = std::string(EMAILCLIENT_BINARY_DIR) + "/receiver/statusReceiver";

// Runs the webhook script as a child process for the lifetime of the object. The two sides talk
// through files in dir_: the child writes its port there, and then a .json and a .headers file for
// a request it receives, which the accessors read back.
class WebhookServer {
public:
    explicit WebhookServer(const std::vector<std::string>& options = {}) {
        const std::string out = dir_.Path("requests"), portFile = dir_.Path("port");
        // The child becomes the Python script through execv. If that fails it leaves by _exit, so
        // the forked copy of the test program neither goes on running tests nor runs the parent's
        // exit handlers.
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<std::string> args = {EMAILCLIENT_TEST_PYTHON, EMAILCLIENT_WEBHOOK_SERVER_SCRIPT, "--out", out,
                                             "--port-file", portFile};
            args.insert(args.end(), options.begin(), options.end());
            // argv only points into the strings of args, so args must have its final size before
            // the pointers are taken, and no string may be added afterwards. execv needs the
            // closing null pointer.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The child picks the port, so the parent can build no URL before the port file exists.
        // The deadline turns a script that fails to start into an exception after 20 seconds
        // instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(portFile)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the webhook server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port_ = std::stoi(dir_.Read("port"));
    }
    ~WebhookServer() {
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child and also makes sure it has ended before dir_, destroyed after
        // this body, goes away under it.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same process a second time.
    WebhookServer(const WebhookServer&) = delete;
    WebhookServer& operator=(const WebhookServer&) = delete;

    // The secret part of a webhook URL is its path, as with chat services.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hooks/T0K3N"; }
    int Requests() const {
        int n = 0;
        // With an error code, a folder that cannot be opened gives an empty range instead of an
        // exception, so a server without a requests folder counts as 0. Only .json files count,
        // since the .headers file belongs to the same request.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path("requests"), ec))
            n += entry.path().extension() == ".json";
        return n;
    }
    // Requests are numbered from 1, unlike the mails of the SMTP server, which are indexed from 0.
    std::string Body(int n) const { return dir_.Read("requests/" + std::to_string(n) + ".json"); }
    std::string Headers(int n) const { return dir_.Read("requests/" + std::to_string(n) + ".headers"); }

private:
    test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

using receivertest::Transmit;

TEST(WatchWebhook, OnlyHttpsOrPlainHttpToThisHost) {
    // Plain http is accepted for the loopback names only, with or without a port and with IPv6 in
    // brackets. 127.0.0.1.example.com is there because a check of the host's beginning alone would
    // take it for loopback.
    const std::pair<const char*, bool> cases[] = {
        {"https://hooks.example.com/services/T0K3N", true},
        {"http://127.0.0.1:8080/hook", true},
        {"http://localhost/hook", true},
        {"http://[::1]:9000/hook", true},
        {"http://hooks.example.com/hook", false},
        {"http://127.0.0.1.example.com/hook", false},
        {"ftp://127.0.0.1/hook", false},
        {"file:///etc/passwd", false},
        {"hooks.example.com/hook", false},
        {"", false},
    };
    for (const auto& [url, usable] : cases) {
        std::string why;
        EXPECT_EQ(UsableWebhookUrl(url, &why), usable) << url << ": " << why;
        EXPECT_EQ(why.find("T0K3N"), std::string::npos);
    }
}

// The digest as JSON; any answer but 2xx, a redirect, a server that cannot
// be reached or does not answer in time is a failure that leaves the digest
// unrecorded, so that the next run tells it again.
TEST(WatchWebhook, TheDigestIsPostedAsJsonAndIsToldAgainUntilTheHookTakesIt) {
    test::TempDir dir;
    std::unique_ptr<Index> index = Index::Open(dir.Path("index.sqlite"));
    // A-1 has been heard at kT0 and N-1 is known from the import alone, so the first digest has
    // just one change to tell: N-1 was never heard.
    Transmit(*index, "A-1", "Alpha", kT0);
    ImportResult imported;
    std::string error;
    ASSERT_TRUE(ImportMachines(*index, "N-1,Beta <b>,Line 7\n", kT0, imported, error)) << error;

    DigestMailSettings settings;
    // At 1000 hours the fleet alarm stays out of this test, even 50 hours after the last mail, and
    // the subjects speak of single machines only.
    settings.Defaults.FleetAlarmAfter = 1000 * kHour;
    // Shorter than the slow server's delay of 10, so that case ends in a timeout.
    settings.Webhook.TimeoutSeconds = 2;
    // Declared outside the block below because it is first the redirect's target, which must
    // receive nothing, and later the hook that takes the digest.
    WebhookServer good;
    std::string message;
    {
        WebhookServer refusing({"--status", "500"});
        WebhookServer redirecting({"--status", "302", "--location", good.Url()});
        WebhookServer slow({"--delay", "10"});
        struct Case {
            std::string Url;
            std::string Reason;
        };
        const Case cases[] = {
            {refusing.Url(), "the webhook at 127.0.0.1:"},
            {refusing.Url(), "answered 500"},
            {redirecting.Url(), "answered 302 (a redirect, which is not followed)"},
            {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/hooks/T0K3N", "could not be reached"},
            {slow.Url(), "could not be reached: Timeout was reached"},
        };
        for (const Case& c : cases) {
            settings.Webhook.Url = c.Url;
            // Each attempt uses the same time. Had one failure been recorded as sent, the next
            // attempt would not come back as Failed.
            EXPECT_EQ(SendDigest(*index, kT0 + kHour, settings, message), DigestOutcome::Failed) << c.Url;
            EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
            EXPECT_EQ(message.find("T0K3N"), std::string::npos) << "the URL's secret stays out of messages";
        }
        // Two of the five cases use this server: one looks for the host in the message, the other
        // for the status.
        EXPECT_EQ(refusing.Requests(), 2);
        EXPECT_EQ(good.Requests(), 0) << "the redirect was not followed";
    }

    settings.Webhook.Url = good.Url();
    ASSERT_EQ(SendDigest(*index, kT0 + kHour, settings, message), DigestOutcome::Sent) << message;
    EXPECT_EQ(message, "digest posted: Machine watch: 1 never heard");
    ASSERT_EQ(good.Requests(), 1);
    EXPECT_NE(good.Headers(1).find("POST /hooks/T0K3N"), std::string::npos) << good.Headers(1);
    EXPECT_NE(good.Headers(1).find("Content-Type: application/json"), std::string::npos) << good.Headers(1);
    // The whole body is compared, so key order, indentation and the unescaped <b> are all part of
    // the expectation. A-1 is absent because nothing about it changed, and "since" is null because
    // no digest went out before.
    EXPECT_EQ(good.Body(1), "{\n"
                            " \"changes\": [\n"
                            "  {\n"
                            "   \"before\": null,\n"
                            "   \"customer\": \"Beta <b>\",\n"
                            "   \"last_received\": null,\n"
                            "   \"line\": \"Line 7\",\n"
                            "   \"serial\": \"N-1\",\n"
                            "   \"state\": \"never_heard\"\n"
                            "  }\n"
                            " ],\n"
                            " \"fleet\": {\n"
                            "  \"alarm\": false,\n"
                            "  \"changed\": false,\n"
                            "  \"last_mail\": \"2026-12-17T12:00:00Z\"\n"
                            " },\n"
                            " \"sent\": \"2026-12-17T13:00:00Z\",\n"
                            " \"since\": null,\n"
                            " \"subject\": \"Machine watch: 1 never heard\",\n"
                            " \"text\": \"Changes since the watch began:\\n\\nBeta <b>\\n  N-1 (Line 7): never heard; "
                            "last transmission none\\n\"\n"
                            "}");
    EXPECT_EQ(SendDigest(*index, kT0 + 2 * kHour, settings, message), DigestOutcome::NotDue) << message;

    // Mail and webhook: the mail goes out, the hook refuses; the next run
    // tells the change again both ways.
    TSmtpTestServer smtp;
    settings.To = "service@example.com";
    settings.Account.Host = "127.0.0.1";
    settings.Account.Port = smtp.Port();
    settings.Account.TLS = "off";
    {
        WebhookServer refusing({"--status", "503"});
        settings.Webhook.Url = refusing.Url();
        // At 49 hours A-1 has been quiet since kT0 and is now silent. N-1 was told in the first
        // digest and is not repeated.
        EXPECT_EQ(SendDigest(*index, kT0 + 49 * kHour, settings, message), DigestOutcome::Failed);
        EXPECT_NE(message.find("answered 503; the next run tells it again by mail and to the webhook"),
                  std::string::npos)
            << message;
        // The mail had gone out although the outcome is Failed, so one refused route is enough to
        // leave the digest untold on both.
        EXPECT_EQ(smtp.Mails().size(), 1u);
    }
    settings.Webhook.Url = good.Url();
    ASSERT_EQ(SendDigest(*index, kT0 + 50 * kHour, settings, message), DigestOutcome::Sent) << message;
    EXPECT_EQ(message, "digest sent: Machine watch: 1 machine went silent (also posted to the webhook)");
    ASSERT_EQ(smtp.Mails().size(), 2u);
    // Equal subjects show that the second mail repeats the same change, at the price of telling
    // the mail's reader twice.
    EXPECT_EQ(smtp.Mails()[0].Get("subject"), smtp.Mails()[1].Get("subject"));
    ASSERT_EQ(good.Requests(), 2);
    EXPECT_NE(good.Body(2).find("\"serial\": \"A-1\",\n   \"state\": \"silent\""), std::string::npos) << good.Body(2);
    // The period starts at the last digest that fully went out, kT0 + 1 hour, not at the failed
    // attempt at 49 hours.
    EXPECT_NE(good.Body(2).find("\"since\": \"2026-12-17T13:00:00Z\""), std::string::npos) << good.Body(2);
}

// The timer's run and one started by hand at the same moment: they take
// turns, and the second finds the digest sent. The slow server keeps the
// first one sending while the second starts.
TEST(WatchWebhook, TwoWatchRunsAtOnceSendOneDigestOnSqliteAndPostgresql) {
    for (const std::string database : {"sqlite", "postgresql"}) {
        SCOPED_TRACE(database);
        test::TempDir dir;
        std::unique_ptr<receivertest::Postgres> postgres;
        // Without --db, as in the sqlite round, the import and both watch runs have only the store
        // folder in common, and must meet on the same index through it.
        std::string options = " --store " + test::Quote(dir.Path("store")) + " --config /dev/null";
        if (database == "postgresql") {
            postgres = std::make_unique<receivertest::Postgres>();
            options += " --db " + test::Quote(postgres->NewDatabase("watch"));
        }
        const std::string csv = dir.Write("fleet.csv", "S1,Acme,Line 1\nS2,Acme,Line 2\n");
        auto run = test::RunCommand(test::Quote(kProgram) + " machines import " + test::Quote(csv) + options);
        ASSERT_EQ(run.ExitCode, 0) << run.Output;

        TSmtpTestServer smtp({"--delay", "0.3"});
        WebhookServer hook;
        const std::string watch = test::Quote(kProgram) + " watch --digest-to service@example.com --smtp-host 127.0.0.1"
                                  " --smtp-tls off --smtp-port " + std::to_string(smtp.Port()) +
                                  " --webhook-url " + hook.Url() + options + " </dev/null";
        // Each subshell writes its own exit code into its output file, because a bare wait returns
        // 0 whatever the background runs returned. The wait also keeps the files from being read
        // before both runs are done.
        test::RunCommand("(" + watch + "; echo \"exit $?\") >" + test::Quote(dir.Path("a.out")) + " 2>&1 & (" + watch +
                         "; echo \"exit $?\") >" + test::Quote(dir.Path("b.out")) + " 2>&1 & wait");
        const std::string both = dir.Read("a.out") + "\n----\n" + dir.Read("b.out");
        EXPECT_EQ(smtp.Mails().size(), 1u) << both;
        EXPECT_EQ(hook.Requests(), 1) << both;
        // Either run may come first, so the outcomes are counted over both files instead of being
        // expected in a given one.
        int sent = 0, notDue = 0;
        for (const char* out : {"a.out", "b.out"}) {
            const std::string text = dir.Read(out);
            // Finding the digest not due is a normal end as well, so both runs must exit with 0.
            EXPECT_NE(text.find("exit 0"), std::string::npos) << text;
            sent += text.find("digest sent: Machine watch: no mail arrives at all, 2 never heard") != std::string::npos;
            notDue += text.find("the next digest is due at") != std::string::npos;
        }
        EXPECT_EQ(sent, 1) << both;
        EXPECT_EQ(notDue, 1) << both;
    }
}

} // namespace
