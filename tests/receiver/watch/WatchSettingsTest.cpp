// The watch's settings as the service team gives them: the digest's sender,
// the default period and grace kept in the index for every command, and the
// values the commands refuse.

#include "receiver/ingest/Ingest.h"
#include "receiver/store/Index.h"
#include "receiver/watch/Watch.h"

#include "ReceiverProgram.h"
#include "ReceiverTestSupport.h"
#include "WatchTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "TestPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

using namespace receivertest;

namespace {

// These tests check the watch's settings from both sides: they run the receiver program as a child
// process, and they call the library in process on an index of their own. Where both are used they
// meet in one store directory, so a setting written by one command is read back by another
// command, by a running server or through WatchMachines. Serve and MetricsState let the first test
// watch a server that outlives several changes of the defaults. The remaining tests follow the
// digest's sender from configuration to SMTP envelope, and check that a refused value leaves
// neither a mail nor a changed index behind.
constexpr std::int64_t kHour = 3600;

// statusReceiver serve on a free loopback port, stopped with SIGTERM.
class Serve {
public:
    // Starts the program in a child whose standard output is a pipe and whose standard error goes
    // to the log file, then blocks until the first line of output. That line is where the port
    // comes from, so once the constructor has returned, Port() is either the port announced or 0.
    Serve(const std::vector<std::string>& arguments, const std::string& log) {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // Standard error goes to a file instead of the pipe: the pipe is read for one line
            // only, while the tests print the log when an assertion fails.
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            // execv wants a null-terminated array of mutable pointers, with the program itself as
            // the first entry. The strings stay owned by the caller's vector, which lives on in
            // the forked copy until the exec.
            std::vector<char*> argv{const_cast<char*>(kReceiverProgram.c_str())};
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kReceiverProgram.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own copy of the write end just before. Were it still open, a
        // child that died early would leave fgets waiting for an end of file that never comes.
        output_ = ::fdopen(out[0], "r");
        char line[512];
        // No line means that the program ended before it announced anything. The port then stays
        // 0, which the test asserts against, printing the log.
        if (!std::fgets(line, sizeof line, output_))
            return;
        const std::string text = line;
        port_ = std::atoi(text.substr(text.rfind(':') + 1).c_str());
    }
    // The signal has to come before waitpid, which would otherwise block on a server that is still
    // running. Waiting also reaps the child, so no process is left over between tests.
    ~Serve() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (output_)
            std::fclose(output_);
    }
    // The object owns a process and a stream; a copy would signal the process and close the stream
    // a second time.
    Serve(const Serve&) = delete;
    Serve& operator=(const Serve&) = delete;
    int Port() const { return port_; }

    // The body of a GET with a bearer token, "" when it fails.
    std::string Get(const std::string& path, const std::string& token) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return "";
        }
        // "Connection: close" is what ends the reply for this client: it parses no Content-Length,
        // but reads until the server closes the connection.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            return "";
        }
        std::string reply;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        const std::size_t body = reply.find("\r\n\r\n");
        // Any status other than 200 counts as a failure and gives "", so a refused token looks the
        // same to the caller as a failed connection. The 4 skips the blank line that separates
        // headers from body.
        return reply.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? reply.substr(body + 4) : "";
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    int port_ = 0;
};

// The state of a machine in the metrics' text, "" when none is 1.
std::string MetricsState(const std::string& text, const std::string& serial) {
    // A machine has one metrics line per state and the one in force carries the value 1. The outer
    // loop tries the states in turn, the inner one walks through the lines of this serial until
    // one shows that state with 1.
    for (const char* state : {"up", "late", "silent", "paused", "never_heard"}) {
        const std::string head = "statusreceiver_machine_state{serial=\"" + serial + "\",";
        // The head includes the serial's closing quote and comma, so a search for A-1 does not
        // stop at A-10. Starting again at at + 1 steps past the hit just examined.
        for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            if (line.find("state=\"" + std::string(state) + "\"} 1") != std::string::npos)
                return state;
        }
    }
    return "";
}

// serve started before the defaults change judges by them at its next view,
// as silent does: the two never disagree.
TEST(WatchSettings, TheDefaultsStoredByWatchSetHoldForServeAndSilentAlike) {
    test::TempDir dir;
    const std::string store = dir.Path("store");
    const std::string options = " --store " + test::Quote(store) + " --config /dev/null";
    ASSERT_EQ(Receiver("machines import " + test::Quote(dir.Write("fleet.csv", "X-1,Alpha,Line 1\n")) + options).ExitCode,
              0);
    const std::int64_t now = std::time(nullptr);
    {
        // The block closes the test's own handle on the index before serve and the commands open
        // the same file.
        std::unique_ptr<Index> index = Index::Open(store + "/index.sqlite");
        // Thirty hours is between period and period plus grace under the built-in 24 h and 24 h,
        // so A-1 starts late; B-1, one hour old, starts up.
        Transmit(*index, "A-1", "Alpha", now - 30 * kHour);
        Transmit(*index, "B-1", "Alpha", now - kHour);
    }
    dir.Write("token", "metrics-token-0123456789abcdef\n");
    // Port 0 lets the system pick a free port, which Serve then reads from the output. This one
    // process serves all the steps below, so a default it had read only at its start would show
    // from the second step on.
    Serve serve({"serve", "--listen", "127.0.0.1:0", "--store", store, "--config", "/dev/null", "--metrics-token-file",
                 dir.Path("token")},
                dir.Path("serve.log"));
    ASSERT_GT(serve.Port(), 0) << dir.Read("serve.log");

    struct Step {
        std::string Set;   // watch-set's arguments, "" for none
        std::string A, B;  // the states of A-1 and B-1 then
        long long Period;  // A-1's period in silent --json
    };
    // With a 2 h period and the 24 h grace untouched, A-1 is silent from 26 h. With 30 min and 45
    // min a machine is late from 30 min and silent from 75 min, so B-1 at one hour is late, with a
    // quarter of an hour to spare for a slow run. The word "default" brings the built-in values
    // back.
    const Step steps[] = {
        {"", "late", "up", 86400},
        {"--default-period 2h", "silent", "up", 7200},
        {"--default-period 30m --default-grace 45m", "silent", "late", 1800},
        {"--default-period default --default-grace default", "late", "up", 86400},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Set);
        if (!step.Set.empty()) {
            const auto set = Receiver("watch-set " + step.Set + options);
            ASSERT_EQ(set.ExitCode, 0) << set.Output;
        }
        const auto silent = Receiver("silent --json" + options);
        ASSERT_EQ(silent.ExitCode, 0) << silent.Output;
        const std::string metrics = serve.Get("/metrics", "metrics-token-0123456789abcdef");
        ASSERT_FALSE(metrics.empty()) << dir.Read("serve.log");
        EXPECT_EQ(MetricsState(metrics, "A-1"), step.A) << metrics;
        EXPECT_EQ(MetricsState(metrics, "B-1"), step.B) << metrics;
        EXPECT_EQ(MetricsState(metrics, "X-1"), "never_heard");
        // silent lists the late and the silent, with the period in force.
        const std::string a = "{\"serial\": \"A-1\", \"customer\": \"Alpha\", \"line\": \"Line 1\", \"state\": \"" + step.A +
                              "\"";
        EXPECT_NE(silent.Output.find(a), std::string::npos) << silent.Output;
        // The search is not tied to A-1's entry. That is enough here because no machine or
        // customer in this store has a period of its own, so the default applies to all of them.
        EXPECT_NE(silent.Output.find("\"period_seconds\": " + std::to_string(step.Period)), std::string::npos)
            << silent.Output;
        // B-1 must be listed exactly when it is not up, so the check works in both directions.
        EXPECT_EQ(silent.Output.find("\"B-1\"") != std::string::npos, step.B != "up") << silent.Output;
    }
}

// A submission server that ties senders to logins sees the configured
// sender, in the envelope and in the From header; a sender that is not one
// address is wrong usage.
TEST(WatchSettings, TheDigestGoesOutFromTheConfiguredSender) {
    test::TempDir dir;
    TSmtpTestServer server;
    const std::string store = dir.Path("store");
    const std::string options = " --store " + test::Quote(store) + " --config " +
                                test::Quote(dir.Write("statusReceiver.conf", "digest-from = watch@status.example.org\n"));
    // A registered machine that has not sent yet gives the digest something to tell; with nothing
    // to tell, no mail would go out whose sender could be checked.
    ASSERT_EQ(Receiver("machines import " + test::Quote(dir.Write("fleet.csv", "X-1,Alpha,Line 1\n")) + options).ExitCode,
              0);
    const std::string watch = "watch --digest-to service@example.com --smtp-host 127.0.0.1 --smtp-tls off --smtp-port " +
                              std::to_string(server.Port()) + options;
    // The option on the command line takes precedence over the valid sender in the configuration
    // file, so the refusal concerns the option's value.
    auto run = Receiver(watch + " --digest-from 'watch@status.example.org, other@example.org'");
    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    EXPECT_NE(run.Output.find("--digest-from needs one mail address"), std::string::npos) << run.Output;
    // The C++ escapes put a real CR and LF inside the shell's single quotes, so the program
    // receives a line break within one argument.
    run = Receiver(watch + " --digest-from 'a@b\r\nBcc: x@y'");
    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    EXPECT_TRUE(server.Mails().empty());

    run = Receiver(watch);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_EQ(server.Mails()[0].Get("mail-from"), "watch@status.example.org");
    EXPECT_EQ(server.Mails()[0].Get("from-address"), "watch@status.example.org");
}

// The transport takes the sender as one address only, whoever calls it: a
// header or a second address in it never reaches a server.
TEST(WatchSettings, TheDigestsSenderIsOneAddressOnly) {
    test::TempDir dir;
    TSmtpTestServer server;
    std::unique_ptr<Index> index = Index::Open(dir.Path("index.sqlite"));
    ImportResult imported;
    std::string error;
    ASSERT_TRUE(ImportMachines(*index, "X-1,Alpha,Line 1\n", 1797508800, imported, error)) << error;
    DigestMailSettings settings;
    settings.To = "service@example.com";
    // The server is reachable on purpose: a sender that slipped through would arrive there and
    // fail the last check, instead of being hidden by a failed connection.
    settings.Account.Host = "127.0.0.1";
    settings.Account.Port = server.Port();
    settings.Account.TLS = "off";
    for (const char* sender : {"a@example.org\r\nBcc: x@example.org", "a@example.org, b@example.org", "no address"}) {
        settings.Options.Sender = sender;
        std::string message;
        // A failed digest records nothing, so each sender meets a digest that is still due and the
        // outcome cannot turn into NotDue.
        EXPECT_EQ(SendDigest(*index, 1797508800, settings, message), DigestOutcome::Failed) << sender;
        EXPECT_NE(message.find("is not one mail address"), std::string::npos) << message;
    }
    EXPECT_TRUE(server.Mails().empty());
}

// Values the watch's commands refuse, each named with what is wrong; the
// index keeps what it had.
TEST(WatchSettings, BareNumbersImpossibleDatesAndMisplacedDefaultsAreRefused) {
    test::TempDir dir;
    const std::string store = dir.Path("store");
    const std::string options = " --store " + test::Quote(store) + " --config /dev/null";
    // No command has run on this store yet, so the test makes the directory before it opens an
    // index in it.
    std::filesystem::create_directories(store);
    {
        std::unique_ptr<Index> index = Index::Open(store + "/index.sqlite");
        // A-1 has to have transmitted: for a machine without a transmission watch-set fails with
        // exit code 1, whatever the value, and the cases below would not show why they were
        // refused.
        Transmit(*index, "A-1", "Alpha", std::time(nullptr));
    }
    struct Case {
        std::string Arguments;
        std::string Message;
    };
    // The bare numbers include ones that look plausible as seconds or hours, such as 86400 and 24;
    // without a unit both are refused. 2027 is no leap year, so 29 February does not exist then,
    // with or without a time of day.
    const Case cases[] = {
        {"watch-set --machine A-1 --period 1", "--period needs a duration with its unit, such as 90m, 24h or 7d"},
        {"watch-set --customer Alpha --grace 86400", "--grace needs a duration with its unit"},
        {"watch-set --default-period 24", "--default-period needs a duration with its unit"},
        {"watch-set --default-grace 2x", "--default-grace needs a duration with its unit"},
        {"watch-set --machine A-1 --pause-until 2027-02-30", "--pause-until needs a date that exists"},
        {"watch-set --machine A-1 --pause-until 2027-02-29T08:00:00Z", "not \"2027-02-29T08:00:00Z\""},
        {"watch-set --machine A-1 --default-period 2h", "a watch-set of their own"},
        {"silent --default-period 2h", "--default-period is kept in the index for every command: set it with watch-set"},
        {"serve --listen 127.0.0.1:0 --default-grace 2h", "--default-grace is kept in the index"},
        {"silent --fleet-alarm-after 6", "--fleet-alarm-after needs a duration with its unit"},
        {"watch --webhook-url http://127.0.0.1:9/hook --webhook-timeout 30", "--webhook-timeout needs a duration"},
        {"watch --webhook-url http://127.0.0.1:9/hook --digest-interval 86400", "--digest-interval needs a duration"},
    };
    for (const Case& c : cases) {
        // Bounded: serve would otherwise keep running where it took the flag.
        const auto run = Receiver(c.Arguments + options, "timeout 120");
        // Exit code 2 stands for wrong usage. A command ended by timeout would report 124 and fail
        // here too.
        EXPECT_EQ(run.ExitCode, 2) << c.Arguments << "\n" << run.Output;
        EXPECT_NE(run.Output.find(c.Message), std::string::npos) << c.Arguments << "\n" << run.Output;
    }
    std::unique_ptr<Index> index = Index::Open(store + "/index.sqlite");
    // Empty defaults make WatchMachines fall back to what the index stores or else to the built-in
    // 24 h. Any period, grace or pause kept from a refused command would show in these three
    // values.
    const auto machines = WatchMachines(*index, std::time(nullptr), {});
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0].Period, 24 * kHour);
    EXPECT_EQ(machines[0].Grace, 24 * kHour);
    EXPECT_EQ(machines[0].PausedUntil, 0);
}

} // namespace
