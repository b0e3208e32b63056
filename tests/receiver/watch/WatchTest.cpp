// The watch with a clock of the test's own: machine states, the fleet alarm,
// the register of machines that never sent, and the digest as the loopback
// SMTP server receives it.

#include "receiver/store/Index.h"
#include "receiver/ingest/Ingest.h"
#include "receiver/watch/Metrics.h"
#include "receiver/watch/Watch.h"

#include "Postgres.h"
#include "ReceiverTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "TestPeers.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// These tests hand the time to the library as an argument, so hours and days pass without waiting
// and a state can be checked to the second at which it changes. The fixture writes transmissions
// straight into an index, and WatchMachines, FleetAt, MetricsText and SendDigest then judge that
// index at a chosen moment. Most steps build on the records, settings and sent digests left by the
// steps before them, so their order matters. The last test leaves the fixture and runs the
// commands as processes on the real clock.
constexpr std::int64_t kT0 = 1797508800; // 2026-12-17T12:00:00Z
constexpr std::int64_t kHour = 3600;

// On both databases.
class WatchTest : public ::testing::TestWithParam<std::string> {
protected:
    WatchTest() {
        if (GetParam() == "sqlite") {
            index_ = Index::Open(dir_.Path("index.sqlite"));
        } else {
            postgres_ = std::make_unique<receivertest::Postgres>();
            index_ = Index::Open(postgres_->NewDatabase("watch"));
        }
    }

    // An accepted transmission (or a rejected mail) arriving at `at`.
    void Transmit(const std::string& serial, const std::string& customer, std::int64_t at,
                  const std::string& status = "accepted") {
        // The counter goes into both the source key and the hash, so no two records of a test
        // share either, even when the same machine sends twice at the same time.
        ++mails_;
        TransmissionRecord r;
        r.Received = at;
        r.Source = "test:";
        r.SourceKey = serial + "-" + std::to_string(mails_);
        r.RawSha256 = Sha256Hex("raw-" + std::to_string(mails_));
        // A rejected mail names no machine and is recorded without values. It still has a time of
        // arrival, which is what the fleet alarm looks at.
        r.Serial = status == "accepted" ? serial : "";
        r.Status = status;
        r.Reason = status == "rejected" ? "not-ours" : "";
        const InfoBlockValues v = receivertest::WatchedMachineInfo(serial, customer);
        index_->Record(r, status == "accepted" ? &v : nullptr);
    }

    // Judges all machines at `now` and keys them by serial, so that a test can ask for one machine
    // without relying on the order of the list.
    std::map<std::string, WatchState> States(std::int64_t now, const WatchDefaults& defaults = {}) {
        std::map<std::string, WatchState> states;
        for (const auto& m : WatchMachines(*index_, now, defaults))
            states[m.Serial] = m.State;
        return states;
    }

    void Import(const std::string& csv) {
        ImportResult result;
        std::string error;
        // A failing ASSERT in a helper returns from the helper only: the test is marked as failed
        // but runs on with whatever is registered.
        ASSERT_TRUE(ImportMachines(*index_, csv, kT0, result, error)) << error;
    }

    // Members are destroyed in reverse order, so the index closes before the database server and
    // the directory it lives on go away. Keep index_ below the other two.
    test::TempDir dir_;
    std::unique_ptr<receivertest::Postgres> postgres_;
    std::unique_ptr<Index> index_;
    // Counts the mails of one test and is what makes their keys unique.
    int mails_ = 0;
};

// Every TEST_P below runs once per value, so both databases have to give the same answers.
INSTANTIATE_TEST_SUITE_P(Databases, WatchTest, ::testing::Values("sqlite", "postgresql"));

// Comparing names instead of enum values makes a failure print the state as a word.
std::string Name(WatchState state) { return WatchStateName(state); }

// Four machines send once at kT0 and E is only registered, so up to hour 73 a machine's age equals
// the step's hour. A and D use the default 24 h and 24 h, B its customer's 1 h and 1 h, C its own
// 6 h and 2 h.
TEST_P(WatchTest, StatesFollowTheClockWithPeriodsPerCustomerAndMachinePausesAndTheNeverHeard) {
    using S = WatchState;
    for (const char* serial : {"A", "D"})
        Transmit(serial, "Slow", kT0);
    for (const char* serial : {"B", "C"})
        Transmit(serial, "Fast", kT0);
    Import("serial,customer,line\nE,Slow,Line 9\n");
    std::string error;
    ASSERT_TRUE(SetCustomerWatch(*index_, "Fast", {kHour, kHour, std::nullopt}, error)) << error;
    // The machine's own setting wins over its customer's.
    ASSERT_TRUE(SetMachineWatch(*index_, "C", {6 * kHour, 2 * kHour, std::nullopt}, error)) << error;

    struct Step {
        double Hours;            // since kT0
        const char* Transmits;   // a machine transmitting at that time, or ""
        const char* PauseUntil;  // "D" paused until hour 72 at this step
        std::map<std::string, S> Expected;
    };
    // Each limit is tried just before and exactly on it, and belongs to the later state: B is late
    // at 1 h, still late 36 s before 2 h, and silent at 2 h. C, whose customer is Fast as well,
    // turns late at 6 h and silent at 8 h. D's pause covers hour 48 and ends at hour 72 itself,
    // when its age makes it silent at once. A step lists only the machines it checks.
    const std::vector<Step> steps = {
        {0.5, "", "", {{"A", S::Up}, {"B", S::Up}, {"C", S::Up}, {"D", S::Up}, {"E", S::NeverHeard}}},
        {1, "", "", {{"A", S::Up}, {"B", S::Late}, {"C", S::Up}}},
        {1.99, "", "", {{"B", S::Late}}},
        {2, "", "", {{"B", S::Silent}, {"C", S::Up}}},
        {6, "", "", {{"C", S::Late}}},
        {8, "", "", {{"C", S::Silent}}},
        {23.99, "", "", {{"A", S::Up}}},
        {24, "", "", {{"A", S::Late}, {"D", S::Late}}},
        {47.99, "", "", {{"A", S::Late}}},
        {48, "", "D", {{"A", S::Silent}, {"D", S::Paused}, {"E", S::NeverHeard}}},
        {71.99, "", "", {{"D", S::Paused}}},
        {72, "", "", {{"D", S::Silent}}},
        {73, "A", "", {{"A", S::Up}, {"B", S::Silent}}},
        {73, "E", "", {{"E", S::Up}}},
        {73, "B", "", {{"B", S::Up}, {"C", S::Silent}}},
    };
    // Transmissions and pauses stay in the index, so the steps must run with rising hours; the
    // three at hour 73 add one sender after another.
    for (const Step& step : steps) {
        const auto now = kT0 + static_cast<std::int64_t>(step.Hours * kHour);
        // The customer has to be the one the machine already has: B belongs to Fast, while A and
        // E, the other two that send, belong to Slow.
        if (*step.Transmits)
            Transmit(step.Transmits, std::string(step.Transmits) == "B" ? "Fast" : "Slow", now);
        if (*step.PauseUntil) {
            // Empty optionals leave period and grace as they are; only the end of the pause is
            // set.
            ASSERT_TRUE(SetMachineWatch(*index_, step.PauseUntil, {std::nullopt, std::nullopt, kT0 + 72 * kHour},
                                        error));
        }
        const auto states = States(now);
        for (const auto& [serial, expected] : step.Expected) {
            ASSERT_TRUE(states.count(serial)) << serial;
            EXPECT_EQ(Name(states.at(serial)), Name(expected)) << serial << " at hour " << step.Hours;
        }
    }
    // Back to the defaults: B of "Fast" is then judged by 24 h.
    ASSERT_TRUE(SetCustomerWatch(*index_, "Fast", {0, 0, std::nullopt}, error));
    EXPECT_EQ(Name(States(kT0 + 80 * kHour).at("B")), "up");
    // A serial or customer the index does not know is refused, and for the serial the error names
    // it, so a typing mistake does not pass as a setting.
    EXPECT_FALSE(SetMachineWatch(*index_, "nobody", {kHour, std::nullopt, std::nullopt}, error));
    EXPECT_NE(error.find("nobody"), std::string::npos);
    EXPECT_FALSE(SetCustomerWatch(*index_, "nobody", {kHour, std::nullopt, std::nullopt}, error));
}

TEST_P(WatchTest, TheFleetAlarmRingsWhenNoMailAtAllArrivedForSixHours) {
    const WatchDefaults defaults;
    EXPECT_FALSE(FleetAt(*index_, kT0, defaults).Alarm) << "no machine, nothing to miss";
    Import("X1,Slow,L\n");
    // A registration is enough to expect mail, so the alarm rings without any time having passed.
    EXPECT_TRUE(FleetAt(*index_, kT0, defaults).Alarm) << "registered machines, but never a mail";
    Transmit("A", "Slow", kT0);
    // The limit is inclusive: quiet one second before six hours, ringing at six hours exactly.
    EXPECT_FALSE(FleetAt(*index_, kT0 + 6 * kHour - 1, defaults).Alarm);
    EXPECT_TRUE(FleetAt(*index_, kT0 + 6 * kHour, defaults).Alarm);
    // Any mail shows that the mailbox and the receiver work, even one refused.
    Transmit("", "", kT0 + 7 * kHour, "rejected");
    // At hour 8 the accepted mail is 8 h old and would ring the alarm; the refused one, 1 h old,
    // resets it and is reported as the last mail.
    const FleetStatus fleet = FleetAt(*index_, kT0 + 8 * kHour, defaults);
    EXPECT_FALSE(fleet.Alarm);
    EXPECT_EQ(fleet.LastMail, kT0 + 7 * kHour);
}

TEST_P(WatchTest, ImportIsAllOrNothingAndNamesTheBadLine) {
    struct Case {
        const char* Csv;
        const char* Error; // "" when it imports
    };
    // One byte more than the 256 allowed. The string is a named variable because the table below
    // keeps a pointer into it.
    const std::string longCustomer = "S3," + std::string(257, 'a') + ",Line 1\n";
    // The first case also covers a file without a header line, a comma inside quotes and mixed
    // line endings. \xC2\x85 and \xC2\x9B are valid UTF-8 for control characters above ASCII, so
    // checking for bytes below 0x20 would miss them. The literal with \x9B is split because the
    // compiler would read the following 3 as another hex digit.
    const Case cases[] = {
        {"S1,Acme,Line 1\nS2,\"Acme, Inc.\",Line 2\r\n", ""},
        {"S3,Acme,Line 1\nS4,Acme\n", "line 2: 2 fields instead of three"},
        {"S3,Acme,Line 1\nS3,Acme,Line 2\n", "line 2: the serial S3 is on line 1 already"},
        {"S3,Ac\x01me,Line 1\n", "line 1: the customer holds a control character"},
        {"S3,\"Acme,Line 1\n", "line 1: a quote is not closed"},
        {"S3,Acme,\xC3\n", "line 1: the line is not valid UTF-8"},
        {"serial,customer,line\n\n", "the file lists no machine"},
        // Ingest's rules: a mail could never name such a machine.
        {"S3,Acme,Line\xC2\x85 1\n", "line 1: the line holds a control character"},
        {"S\xC2\x9B" "3,Acme,Line 1\n", "line 1: the serial holds a control character"},
        {longCustomer.c_str(), "line 1: the customer is longer than 256 bytes"},
    };
    // All cases share one index, and several bad files open with a line that is valid by itself.
    // Were such a line kept when a later one fails, S3 would show up in the count below.
    for (const Case& c : cases) {
        ImportResult result;
        std::string error;
        const bool ok = ImportMachines(*index_, c.Csv, kT0, result, error);
        SCOPED_TRACE(c.Csv);
        EXPECT_EQ(ok, *c.Error == '\0') << c.Csv;
        // An empty expected text is found in any string, so for the good file this line checks
        // nothing and the return value alone decides.
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }
    const auto states = States(kT0);
    EXPECT_EQ(states.size(), 2u) << "only the good file was imported";
    std::vector<std::string> customers;
    for (const auto& m : WatchMachines(*index_, kT0, {}))
        customers.push_back(m.Customer);
    // The quoted field arrives as one customer, without its quotes and with its comma. The
    // comparison takes the machines in the order WatchMachines returns them.
    EXPECT_EQ(customers, (std::vector<std::string>{"Acme", "Acme, Inc."}));
}

// The digest, sent through the client's SMTP transport to the loopback
// server, and read back there.
TEST_P(WatchTest, OneDigestPerIntervalWithExactlyTheChangesAndNoneWhenNothingChanged) {
    TSmtpTestServer server;
    DigestMailSettings settings;
    settings.To = "service@example.com, lead@example.com";
    settings.Account.Host = "127.0.0.1";
    // Nothing listens on this port, so the first attempt fails at the connection.
    settings.Account.Port = ClosedPort();
    settings.Account.TLS = "off";
    // Far beyond the hours used in the first part, so that the alarm does not mix into the digests
    // about single machines. It is lowered further down for its own check.
    settings.Defaults.FleetAlarmAfter = 1000 * kHour;

    Transmit("A-1", "Alpha", kT0);
    Transmit("C-1", "Beta <b>", kT0);
    Import("N-1,Beta <b>,Line 7\n");
    std::string error;
    // A week's period makes C-1 late only from hour 168, so it stays out of the digests while A-1
    // changes by the default day.
    ASSERT_TRUE(SetCustomerWatch(*index_, "Beta <b>", {7 * 24 * kHour, std::nullopt, std::nullopt}, error));

    // Gives the text of the n-th mail without the CRs that mail lines carry, so the expected text
    // can use plain newlines. A mail that did not arrive gives "" and a readable mismatch instead
    // of an access past the end.
    auto body = [&](std::size_t n) {
        const auto mails = server.Mails();
        std::string text = n < mails.size() ? mails[n].Get("part-text") : "";
        std::string out;
        for (char c : text)
            if (c != '\r')
                out += c;
        return out;
    };
    std::string message;
    // The server cannot be reached: nothing is recorded, the next run tells it again.
    EXPECT_EQ(SendDigest(*index_, kT0 + kHour, settings, message), DigestOutcome::Failed);
    EXPECT_NE(message.find("not sent"), std::string::npos) << message;
    settings.Account.Port = server.Port();
    // The same moment as the failed attempt: had that one been recorded, this call would return
    // NotDue.
    ASSERT_EQ(SendDigest(*index_, kT0 + kHour, settings, message), DigestOutcome::Sent) << message;
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_EQ(server.Mails()[0].Get("subject"), "Machine watch: 1 never heard");
    // The one string in To holds two addresses, and each has to become a recipient of its own in
    // the envelope.
    EXPECT_EQ(server.Mails()[0].All("rcpt"), (std::vector<std::string>{"service@example.com", "lead@example.com"}));
    // Without an earlier digest the text counts from the beginning of the watch. A-1 and C-1 are
    // up and not mentioned.
    EXPECT_EQ(body(0), "Changes since the watch began:\n\n"
                       "Beta <b>\n"
                       "  N-1 (Line 7): never heard; last transmission none\n");

    // Within the interval nothing goes out, whatever changed (A of a
    // customer with a one-hour period would be silent by now).
    ASSERT_TRUE(SetCustomerWatch(*index_, "Alpha", {kHour, kHour, std::nullopt}, error));
    // The first digest went out at hour 1 and the interval is 24 h, so the next is due at hour 25;
    // one second earlier is still too soon. The message names that hour.
    EXPECT_EQ(SendDigest(*index_, kT0 + 25 * kHour - 1, settings, message), DigestOutcome::NotDue);
    ASSERT_TRUE(SetCustomerWatch(*index_, "Alpha", {0, 0, std::nullopt}, error));
    EXPECT_NE(message.find(IsoUtc(kT0 + 25 * kHour)), std::string::npos) << message;
    EXPECT_EQ(server.Mails().size(), 1u);

    // A went silent; C is judged by its customer's week; N is still never heard.
    ASSERT_EQ(SendDigest(*index_, kT0 + 49 * kHour, settings, message), DigestOutcome::Sent) << message;
    ASSERT_EQ(server.Mails().size(), 2u);
    EXPECT_EQ(server.Mails()[1].Get("subject"), "Machine watch: 1 machine went silent");
    EXPECT_EQ(body(1), "Changes since the last digest of " + IsoUtc(kT0 + kHour) + ":\n\n"
                       "Alpha\n"
                       "  A-1 (Line 1): went silent; last transmission " + IsoUtc(kT0) + " (2 d ago)\n");

    // A and N send: both came back (N for the first time).
    Transmit("A-1", "Alpha", kT0 + 50 * kHour);
    Transmit("N-1", "Beta <b>", kT0 + 51 * kHour);
    ASSERT_EQ(SendDigest(*index_, kT0 + 73 * kHour, settings, message), DigestOutcome::Sent) << message;
    ASSERT_EQ(server.Mails().size(), 3u);
    EXPECT_EQ(server.Mails()[2].Get("subject"), "Machine watch: 2 came back");
    EXPECT_EQ(body(2), "Changes since the last digest of " + IsoUtc(kT0 + 49 * kHour) + ":\n\n"
                       "Alpha\n"
                       "  A-1 (Line 1): came back; last transmission " + IsoUtc(kT0 + 50 * kHour) + " (23 h ago)\n"
                       "\n"
                       "Beta <b>\n"
                       "  N-1 (Line 1): came back; last transmission " + IsoUtc(kT0 + 51 * kHour) + " (22 h ago)\n");

    // Late is no news, and a machine that went and came back between two
    // digests neither.
    Transmit("A-1", "Alpha", kT0 + 120 * kHour);
    EXPECT_EQ(SendDigest(*index_, kT0 + 121 * kHour, settings, message), DigestOutcome::NothingChanged);
    EXPECT_EQ(server.Mails().size(), 3u);

    // No mail at all: told once, with the last mail's time.
    settings.Defaults.FleetAlarmAfter = 6 * kHour;
    // Only 6 h after the previous call, yet not refused as too soon: a run that found nothing to
    // tell does not start a new interval, which still counts from hour 73.
    ASSERT_EQ(SendDigest(*index_, kT0 + 127 * kHour, settings, message), DigestOutcome::Sent) << message;
    ASSERT_EQ(server.Mails().size(), 4u);
    EXPECT_EQ(server.Mails()[3].Get("subject"), "Machine watch: no mail arrives at all");
    EXPECT_NE(body(3).find("NO MAIL AT ALL has arrived since " + IsoUtc(kT0 + 120 * kHour) + " (7 h)"),
              std::string::npos)
        << body(3);
    // The alarm condition still holds here, but has been told. A-1 is 48 h old and silent from
    // this very hour; C-1 reaches its week at the same hour and is merely late, which the subject
    // leaves out.
    EXPECT_EQ(SendDigest(*index_, kT0 + 168 * kHour, settings, message), DigestOutcome::Sent) << message;
    EXPECT_EQ(server.Mails()[4].Get("subject"), "Machine watch: 1 machine went silent")
        << "the alarm is not told again; A went silent meanwhile";
}

// A machine told silent and then paused is no news while paused (it did
// not come back), nor when the pause ends and it is still silent.
TEST_P(WatchTest, APausedMachineIsNoNewsInTheDigest) {
    TSmtpTestServer server;
    DigestMailSettings settings;
    settings.To = "service@example.com";
    settings.Account.Host = "127.0.0.1";
    settings.Account.Port = server.Port();
    settings.Account.TLS = "off";
    // Both machines stay quiet for over 200 h below; with the usual six hours the fleet alarm
    // would be news and hide what is tested.
    settings.Defaults.FleetAlarmAfter = 1000 * kHour;
    Transmit("P-1", "Alpha", kT0);
    Transmit("Q-1", "Alpha", kT0);
    std::string message, error;
    ASSERT_EQ(SendDigest(*index_, kT0 + 49 * kHour, settings, message), DigestOutcome::Sent) << message;
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_EQ(server.Mails()[0].Get("subject"), "Machine watch: 2 machines went silent");

    ASSERT_TRUE(SetMachineWatch(*index_, "P-1", {std::nullopt, std::nullopt, kT0 + 200 * kHour}, error)) << error;
    // Hour 74 is past the interval that began at hour 49, so the answer comes from comparing
    // states and not from the clock. At hour 201 the pause has ended and P-1 is silent again, just
    // as it was told at hour 49.
    EXPECT_EQ(SendDigest(*index_, kT0 + 74 * kHour, settings, message), DigestOutcome::NothingChanged) << message;
    EXPECT_EQ(SendDigest(*index_, kT0 + 201 * kHour, settings, message), DigestOutcome::NothingChanged) << message;
    // The other machine's return is told; the paused one stays out of it.
    Transmit("Q-1", "Alpha", kT0 + 220 * kHour);
    ASSERT_TRUE(SetMachineWatch(*index_, "P-1", {std::nullopt, std::nullopt, kT0 + 400 * kHour}, error)) << error;
    // P-1 is paused a second time, now until hour 400, and Q-1 is 6 h old. Only Q-1 differs from
    // what was last told, so the subject counts one machine and the text must not hold P-1.
    ASSERT_EQ(SendDigest(*index_, kT0 + 226 * kHour, settings, message), DigestOutcome::Sent) << message;
    ASSERT_EQ(server.Mails().size(), 2u);
    EXPECT_EQ(server.Mails()[1].Get("subject"), "Machine watch: 1 came back");
    EXPECT_EQ(server.Mails()[1].Get("part-text").find("P-1"), std::string::npos) << server.Mails()[1].Get("part-text");
}

// Each gauge reports its own setting: a machine whose period and grace
// differ, beside one judged by the defaults.
TEST_P(WatchTest, MetricsReportThePeriodInForce) {
    Transmit("A-1", "Alpha", kT0);
    Transmit("B-1", "Alpha", kT0);
    std::string error;
    // 2 h is 7200 s and 30 min is 1800 s: with two different values, a gauge that reported the
    // grace as the period would be noticed.
    ASSERT_TRUE(SetMachineWatch(*index_, "A-1", {2 * kHour, 30 * 60, std::nullopt}, error)) << error;
    const std::string text = MetricsText(*index_, kT0 + kHour, {});
    // The newline closes the value, so 7200 cannot match the beginning of a longer number.
    EXPECT_NE(text.find("statusreceiver_machine_period_seconds{serial=\"A-1\",customer=\"Alpha\",line=\"Line 1\"} 7200\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("statusreceiver_machine_period_seconds{serial=\"B-1\",customer=\"Alpha\",line=\"Line 1\"} 86400\n"),
              std::string::npos)
        << text;
}

// The defaults stored in the index hold for every machine without a period
// or grace of its own or of its customer, whatever default the caller has.
TEST_P(WatchTest, StoredDefaultsHoldForMachinesWithoutTheirOwn) {
    Transmit("A-1", "Alpha", kT0);
    Transmit("B-1", "Beta", kT0);
    std::string error;
    // Beta has a period but no grace of its own, so B-1 takes one value from its customer and the
    // other from the defaults.
    ASSERT_TRUE(SetCustomerWatch(*index_, "Beta", {48 * kHour, std::nullopt, std::nullopt}, error)) << error;
    // Reads the index anew at each call, so the same hour can give another state after the
    // defaults have changed.
    const auto at = [&](std::int64_t hours) { return States(kT0 + hours * kHour); };
    EXPECT_EQ(Name(at(3).at("A-1")), "up");
    // From here A-1 is late at 2 h and silent at 3 h, the hour at which it was up a moment ago
    // under the built-in day.
    SetWatchDefaults(*index_, {2 * kHour, kHour, std::nullopt});
    EXPECT_EQ(Name(at(2).at("A-1")), "late");
    EXPECT_EQ(Name(at(3).at("A-1")), "silent");
    EXPECT_EQ(Name(at(3).at("B-1")), "up") << "its customer's period wins";
    EXPECT_EQ(Name(at(48).at("B-1")), "late") << "the default grace";
    const WatchDefaults stored = StoredWatchDefaults(*index_, {});
    EXPECT_EQ(stored.Period, 2 * kHour);
    EXPECT_EQ(stored.Grace, kHour);
    // Back to the built-in default, one at a time.
    SetWatchDefaults(*index_, {0, std::nullopt, std::nullopt});
    EXPECT_EQ(Name(at(3).at("A-1")), "up");
    EXPECT_EQ(StoredWatchDefaults(*index_, {}).Grace, kHour);
}

TEST(WatchValues, DurationsNeedTheirUnitAndDatesMustExist) {
    // -1 marks a text that must be refused. The bare numbers, zero, the negative, a lone unit, an
    // unknown unit and an inner blank all belong there; the twenty digits exceed 64 bits and must
    // not wrap into some valid duration.
    const std::pair<const char*, std::int64_t> durations[] = {
        {"90s", 90}, {"30m", 1800}, {"24h", 86400}, {"2d", 172800},
        {"1", -1}, {"86400", -1}, {"0h", -1}, {"-1h", -1}, {"h", -1}, {"1w", -1}, {"1 h", -1}, {"", -1},
        {"99999999999999999999d", -1},
    };
    for (const auto& [text, expected] : durations) {
        std::int64_t seconds = -1;
        EXPECT_EQ(ParseDuration(text, seconds), expected > 0) << text;
        if (expected > 0) {
            EXPECT_EQ(seconds, expected) << text;
        }
    }
    // A date alone means midnight UTC. 29 February passes in 2028, a leap year, and fails in 2027.
    // Hour 24, minute 60, a time without its Z, missing leading zeros and a trailing blank are
    // refused, and so is the day before 1970, whose time would be negative.
    const std::pair<const char*, std::int64_t> dates[] = {
        {"2027-02-28", 1803772800},
        {"2028-02-29", 1835395200},
        {"2027-01-07T08:00:00Z", 1799308800},
        {"2027-02-30", -1},
        {"2027-02-29", -1},
        {"2027-04-31", -1},
        {"2027-13-01", -1},
        {"2027-00-10", -1},
        {"2027-01-00", -1},
        {"2027-01-07T24:00:00Z", -1},
        {"2027-01-07T08:60:00Z", -1},
        {"2027-01-07T08:00:00", -1},
        {"2027-1-7", -1},
        {"2027-01-07 ", -1},
        {"1969-12-31", -1},
    };
    for (const auto& [text, expected] : dates) {
        std::int64_t unixTime = -1;
        EXPECT_EQ(ParseUtcTime(text, unixTime), expected > 0) << text;
        if (expected > 0) {
            EXPECT_EQ(unixTime, expected) << text;
        }
    }
    // Ages are cut down to the whole unit: 90 s is 1 min, not 2.
    EXPECT_EQ(AgeText(1), "1 s");
    EXPECT_EQ(AgeText(90), "1 min");
}

} // namespace

namespace {

const std::string kProgram = std::string(EMAILCLIENT_BINARY_DIR) + "/receiver/statusReceiver";

// Runs the program through the shell with its error output joined to Output, so the tests can
// search messages of either stream. The arguments reach the shell as they are, which is why
// callers quote paths themselves. The empty configuration keeps settings of the machine running
// the tests out of the result.
test::RunResult Receiver(const std::string& arguments) {
    return test::RunCommand(test::Quote(kProgram) + " " + arguments + " --config /dev/null </dev/null 2>&1");
}

// The commands as the service team runs them, on the real clock.
TEST(WatchCommands, ImportSilentWatchSetAndTheDigestFromTheCommandLine) {
    test::TempDir dir;
    TSmtpTestServer server;
    const std::string store = " --store " + test::Quote(dir.Path("store"));
    dir.Write("bad.csv", "S1,Acme,Line 1\nS2,Acme\n");
    dir.Write("good.csv", "serial,customer,line\nS1,Acme,Line 1\nS2,\"<script>x</script>\",Line 2\n");

    test::RunResult r = Receiver("machines import " + test::Quote(dir.Path("bad.csv")) + store);
    // A file with bad contents gives 1, while a value the command line cannot parse gives 2
    // further down.
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_NE(r.Output.find("line 2: 2 fields instead of three (serial, customer, line); nothing was imported"),
              std::string::npos)
        << r.Output;
    r = Receiver("machines import " + test::Quote(dir.Path("good.csv")) + store);
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // Had the bad file left S1 behind, the count would read one registered and one known already.
    EXPECT_NE(r.Output.find("2 machine(s) registered, 0 known already"), std::string::npos) << r.Output;

    r = Receiver("silent --json" + store);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    // silent lists a machine that was never heard too, with null in place of a time.
    EXPECT_NE(r.Output.find("{\"serial\": \"S1\", \"customer\": \"Acme\", \"line\": \"Line 1\", \"state\": "
                            "\"never_heard\", \"last_received\": null"),
              std::string::npos)
        << r.Output;
    EXPECT_NE(r.Output.find("no mail at all has arrived yet"), std::string::npos) << r.Output;

    // Registration alone is not enough for a setting of the machine's own; S1 has to transmit
    // first. Its customer can be set already, as the command after next shows.
    r = Receiver("watch-set --machine S1 --period 2h" + store);
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_NE(r.Output.find("no machine with the serial S1 has transmitted yet"), std::string::npos) << r.Output;
    r = Receiver("watch-set --customer Acme --period soon" + store);
    EXPECT_EQ(r.ExitCode, 2) << r.Output;
    r = Receiver("watch-set --customer Acme --period 2h --grace 30m" + store);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;

    const std::string watch = "watch --digest-to service@example.com --smtp-host 127.0.0.1 --smtp-tls off"
                              " --smtp-port " + std::to_string(server.Port()) + store;
    r = Receiver(watch);
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // The first run has two kinds of news, the fleet alarm and the two machines, and the subject
    // joins them.
    EXPECT_NE(r.Output.find("digest sent: Machine watch: no mail arrives at all, 2 never heard"), std::string::npos)
        << r.Output;
    ASSERT_EQ(server.Mails().size(), 1u);
    // The mail is plain text, so the customer's name stands in it exactly as imported, markup
    // included, as the heading above its machine.
    EXPECT_NE(server.Mails()[0].Get("part-text").find("<script>x</script>\r\n  S2 (Line 2): never heard"),
              std::string::npos);
    // The second run is a new process and knows of the first digest through the store alone. It
    // succeeds without sending, because a digest that is not due yet is no error.
    r = Receiver(watch);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_NE(r.Output.find("the next digest is due at"), std::string::npos) << r.Output;
    EXPECT_EQ(server.Mails().size(), 1u);

}

} // namespace
