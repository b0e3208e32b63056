/*
 * Drives the transmission object by hand, with a clock the test sets and transports that only
 * record, and checks what was mailed, logged and left in the settings. A test fills the global
 * Settings, calls Step once per tick or a sending method directly, and then reads the recorded
 * mails and status lines. Where two things must overlap, the test starts a thread of its own and
 * holds a transport in the middle of a send. The retry tests begin from a transmission that has
 * just failed and move the clock on from there.
 */
#include "TempDir.h"
#include "platform/DateTime.h"
#include "platform/Regional.h"
#include "settings/Settings.h"
#include "transmission/MainThreadQueue.h"
#include "transmission/SendAllDataThread.h"
#include "transports/LoginRefusal.h"
#include "transmission/StatusServer.h"
#include "transmission/TestEmail.h"

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct Mail {
    std::string Method, Attachment, Subject, Body, Recipient, Extra;
};

// Transports that record each mail and answer what the test told them.
struct FakeTransports {
    std::vector<Mail> Sent;
    std::map<std::string, std::string> Failures; // address -> error text
    std::string ThrowFor;                        // address whose send raises
    std::function<void(const std::string&)> OnSend; // called with each address

    // The order matters to the tests: OnSend runs before anything is recorded, a raised error
    // leaves no entry in Sent, and a mail that is answered with a failure is recorded all the
    // same. Sent therefore counts attempts, not deliveries; an empty answer means success.
    std::string Deliver(Mail m) {
        if (OnSend)
            OnSend(m.Recipient);
        if (m.Recipient == ThrowFor)
            throw std::runtime_error("disk full");
        Sent.push_back(m);
        auto it = Failures.find(m.Recipient);
        return it == Failures.end() ? std::string() : it->second;
    }

    // The lambdas keep a pointer to this object, so it has to outlive every thread object that was
    // given the set. In the fixture, fake is declared before thread and is destroyed after it.
    TTransportSet Set() {
        TTransportSet set;
        set.MachineAccount = [this](auto& a, auto& s, auto& b, auto& r, auto& sender, auto&) {
            return Deliver({"machine", a, s, b, r, sender});
        };
        // This transport gets the name before the address, so the two are swapped here: the
        // address goes to Recipient and the name to Extra.
        set.SystemMail = [this](auto& a, auto& s, auto& b, auto& name, auto& address) {
            return Deliver({"system", a, s, b, address, name});
        };
        set.Relay = [this](auto& a, auto& s, auto& b, auto& r, auto& alias, auto& server) {
            return Deliver({"relay", a, s, b, r, alias + "@" + server});
        };
        return set;
    }

    std::vector<std::string> Recipients() const {
        std::vector<std::string> r;
        for (const auto& m : Sent)
            r.push_back(m.Subject + ":" + m.Recipient);
        return r;
    }
};

class Transmission : public testing::Test {
protected:
    // Settings and the regional formats are shared by the whole process, so both are set afresh
    // for each test. The "/" in the date format stands for the separator, which is why the
    // expected texts read 18.12.2026.
    void SetUp() override {
        platform::RegionalFormats r;
        r.ShortDateFormat = "dd/mm/yyyy";
        r.DateSeparator = '.';
        r.LongTimeFormat = "hh:nn:ss";
        platform::SetRegional(r);
        oldCwd = fs::current_path();
        // The tests look for the token file by its bare name, so the working directory has to be
        // the test's own folder. TearDown goes back while dir still exists.
        fs::current_path(dir.Path());

        Settings = TSettings{};
        Settings.CustomerName = "Cust";
        Settings.SingleMachine.Name = "CTP1";
        Settings.SingleMachine.Active = true;
        for (int n = 0; n < MaxLines; ++n)
            Settings.Lines[n].Name = "L" + std::to_string(n + 1);
        // Two of the three recipients are active. With the status server that makes three mails
        // per line, the number that many tests below count.
        Settings.RecipientActive = {true, false, true};
        Settings.RecipientEmail = {"a@example.com", "b@example.com", "c@example.com"};

        // Start is not called, so there is no thread in the background: the test calls Step
        // itself, each call is one tick, and its reports are in lines when it returns.
        thread = std::make_shared<TSendAllDataThread>(fake.Set(), TMainThreadInvoker{}, dir.Path());
        // The lambda reads the member at each call, so a test moves the time simply by assigning
        // now.
        thread->Now = [this] { return now; };
        thread->DiskSerial = "SER123";
        thread->SetStatusCallback([this](const StatusReport& r) {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.push_back(r);
        });
    }
    void TearDown() override { fs::current_path(oldCwd); }

    // Texts, Logged and Count read lines without taking linesMutex. While another thread may still
    // report, the caller has to hold the lock; it must not be taken in here as well, since
    // std::mutex is not recursive.
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& l : lines)
            t.push_back(l.Text);
        return t;
    }
    // Matches the whole text and the colour, and only a line that was also meant for the log file.
    // A countdown line, which has neither NewLine nor ToLogFile, never matches.
    bool Logged(const std::string& text, TColor colour) const {
        for (const auto& l : lines)
            if (l.Text == text && l.Color == colour && l.NewLine && l.ToLogFile)
                return true;
        return false;
    }
    // Counts the texts that begin with prefix: rfind with position 0 can match at the start only,
    // and each true adds 1.
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines)
            n += l.Text.rfind(prefix, 0) == 0;
        return n;
    }

    test::TempDir dir;
    fs::path oldCwd;
    FakeTransports fake;
    std::shared_ptr<TSendAllDataThread> thread;
    std::mutex linesMutex; // a test e-mail reports from the main thread
    std::vector<StatusReport> lines;
    // Times are counted in days, so 1.0 is a day, 0.25 is six hours and 1.0 / 1440 a minute. now -
    // 0.25 is thus 08:30 on the same day, well inside the daily interval.
    double now = platform::EncodeDateTime({2026, 12, 17, 14, 30, 0, 0});
};

TEST_F(Transmission, FirstStartWaitsForTheForcedTransmission) {
    // Zero means that nothing was ever sent. The object then asks for the window and waits,
    // instead of treating the zero as a date long past and sending at once.
    Settings.LastDataSend = 0;
    thread->Step();
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{"Starting Email Data Control Thread....",
                                        "There was never data transmitted from this account!",
                                        "Please check your set up again and force transmission to "
                                        "start scheduled transmission"}));
    EXPECT_EQ(lines[1].Color, clRed);
    EXPECT_EQ(lines[2].Color, clBlue);
    EXPECT_TRUE(thread->ShowWindowRequested);
    EXPECT_EQ(thread->State, TSendAllDataThread::StateAwaitingFirstSend);

    lines.clear();
    thread->Step();
    thread->Step();
    EXPECT_TRUE(lines.empty()) << "no countdown before the first transmission";
    EXPECT_TRUE(fake.Sent.empty());

    // Only a force leads out of the waiting state. The same tick sends, stores the time and
    // withdraws the request for the window.
    thread->ForceRequested = true;
    thread->Step();
    EXPECT_FALSE(thread->ShowWindowRequested);
    EXPECT_EQ(thread->State, TSendAllDataThread::StateRunning);
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, now);
    ASSERT_GE(lines.size(), 2u);
    // With a whole day left the text shows 23:59:59, not 24:00:00, while the time in brackets is
    // exactly one day on.
    EXPECT_EQ(lines[lines.size() - 2].Text,
              "Next Data will be send in : 23:59:59 (at 18.12.2026 14:30:00)");
    EXPECT_EQ(lines.back().Text, "####  Email Data Control Thread ready ####");
    // Two active recipients and the status server.
    EXPECT_EQ(fake.Recipients(),
              (std::vector<std::string>{"CTP1:a@example.com", "CTP1:c@example.com",
                                        std::string("CTP1:") + StatusServerAddress}));
    EXPECT_TRUE(fs::exists(EmailTokenFileName));
    EXPECT_TRUE(fs::exists(dir.Path("Cust - CTP1.ezip")));
    EXPECT_TRUE(fs::exists(dir.Path("Cust - CTP1.zip")));
}

TEST_F(Transmission, CountdownShowsTheTimeLeft) {
    // From 10:00 to 14:30 four and a half hours have gone, so 24:00 - 4:30 = 19:30 are left and
    // the next transmission is due at 10:00 the next day.
    Settings.LastDataSend = platform::EncodeDateTime({2026, 12, 17, 10, 0, 0, 0});
    thread->Step();
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Starting Email Data Control Thread....",
                                                 "####  Email Data Control Thread ready ####",
                                                 "Next Data will be send in : 19:30:00 (at "
                                                 "18.12.2026 10:00:00)"}));
    lines.clear();
    thread->Step();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "Next Data will be transmitted in : 19:30:00");
    EXPECT_EQ(lines[0].Color, clBlack);
    // The countdown comes with every tick. It asks for no new line and no log entry, or an idle
    // day would fill the log file.
    EXPECT_FALSE(lines[0].NewLine);
    EXPECT_FALSE(lines[0].ToLogFile);
    EXPECT_TRUE(fake.Sent.empty());
}

// The line logged at the start names the time left and when it ends: an
// overdue transmission is due now, not in the time it is overdue.
TEST_F(Transmission, TheStartLineOfAnOverdueTransmissionSaysItIsDueNow) {
    // The first case is 364 seconds overdue. Shown without its sign that would read 00:06:04 and
    // name a time still to come; the text has to stop at 00:00:00 and name the present time.
    const double second = 1.0 / 86400.0;
    struct Case {
        double Ago; // days since the last transmission
        std::string Expected;
    } cases[] = {
        {1.0 + 364 * second,
         "Next Data will be send in : 00:00:00 (at 17.12.2026 14:30:00)"},
        {1.0, "Next Data will be send in : 00:00:00 (at 17.12.2026 14:30:00)"},
        {1.0 - second, "Next Data will be send in : 00:00:01 (at 17.12.2026 14:30:01)"},
        {0.0, "Next Data will be send in : 23:59:59 (at 18.12.2026 14:30:00)"},
    };
    for (const Case& c : cases) {
        lines.clear();
        Settings.LastDataSend = now - c.Ago;
        // The line is logged only when the object starts, so each case puts the same object back
        // into its first state.
        thread->State = TSendAllDataThread::StateStarting;
        thread->Step();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().Text, c.Expected);
    }
}

// The rule compares the size of the span, whatever its sign, with one day. A clock set back by
// more than a day sends at once; otherwise the program would stay silent until the clock had
// caught up with the stored time.
TEST_F(Transmission, DailyRuleCountsStrictlyAndInBothDirections) {
    const double second = 1.0 / 86400.0;
    struct Case {
        const char* name;
        double span; // now - LastDataSend
        bool sends;
    } cases[] = {
        {"half a day", 0.5, false},
        {"exactly one day", 1.0, false},
        {"a second more", 1.0 + second, true},
        {"clock set back a day", -1.0 - second, true},
        {"clock set back a little", -0.5, false},
    };
    for (const auto& c : cases) {
        fake.Sent.clear();
        // This value and the value one day later are both exact as double, so the case "exactly
        // one day" really tests equality: 1.0 does not send, one second more does.
        Settings.LastDataSend = 46000.25;
        now = Settings.LastDataSend + c.span;
        thread->State = TSendAllDataThread::StateRunning;
        thread->Step();
        EXPECT_EQ(!fake.Sent.empty(), c.sends) << c.name;
        if (c.sends) {
            EXPECT_DOUBLE_EQ(Settings.LastDataSend, now) << c.name;
        }
    }
}

// The request is a flag and not a counter. The first tick clears it, and the second finds neither
// a request nor a day gone by.
TEST_F(Transmission, ForceTwiceInOneTickSendsOnce) {
    Settings.LastDataSend = now - 0.25;
    thread->State = TSendAllDataThread::StateRunning;
    thread->ForceRequested = true;
    thread->ForceRequested = true;
    thread->Step();
    thread->Step();
    EXPECT_EQ(Count("Creating Attachment for "), 1);
    EXPECT_TRUE(Logged("Data transmit has been forced !", clBlue));
    EXPECT_EQ(fake.Sent.size(), 3u);
}

TEST_F(Transmission, MultiMachineStopsAtAFailedAttachment) {
    Settings.ClientType = MultiMachineClient;
    for (auto& l : Settings.Lines)
        l.Active = true;
    // A folder with the name of the zip makes the build of the third line fail on every platform,
    // without touching permissions.
    fs::create_directory(dir.Path("Cust - L3.zip")); // the archive cannot be created there
    EXPECT_EQ(thread->SendAllData(), -1);
    const std::string badPath = dir.Path("Cust - L3.ezip");
    EXPECT_TRUE(Logged("An Error occured while creating attachment " + badPath, clRed));
    EXPECT_TRUE(Logged("No Email will be send!", clRed));
    EXPECT_EQ(Count("Creating Attachment for "), 3) << "lines 4 and 5 are not built";
    std::set<std::string> subjects;
    for (const auto& m : fake.Sent)
        subjects.insert(m.Subject);
    EXPECT_EQ(subjects, (std::set<std::string>{"L1", "L2"}));
    // The time is stored although the run failed. The daily schedule goes on from here, and what
    // failed is left to the retries, the first of them 15 minutes later at 14:45.
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, now);
    EXPECT_EQ(lines.back().Text, "Next Data will be send in : 23:59:59 (at 18.12.2026 14:30:00) - "
                                 "next retry of the failed deliveries at 17.12.2026 14:45:00");
    // The line that failed and the ones after it wait for the retry, each once.
    std::vector<std::int32_t> pending;
    // Line is an index from 0, so 2, 3 and 4 stand for L3, L4 and L5. L1 and L2 were delivered and
    // must not appear, or they would be mailed twice.
    for (const TPendingLine& line : GetPendingRetries().Lines)
        pending.push_back(line.Line);
    EXPECT_EQ(pending, (std::vector<std::int32_t>{2, 3, 4}));
}

// A server that refused the login gets no second try in the same run: a
// shared account would be locked for every PC of the fleet. What was not
// sent is told with the reason and waits for the retry, which again makes
// one login; a run after the refusal tries again.
TEST_F(Transmission, ARefusedLoginIsTriedOncePerRun) {
    Settings.ClientType = MultiMachineClient;
    for (auto& l : Settings.Lines)
        l.Active = true;
    Settings.RecipientActive = {true, true, true};
    // The error text has to begin with LoginRefusedText to count as a refused login. Another
    // error, such as "421 busy" in a later test, stops only the one delivery, and the next
    // recipients are still tried.
    const std::string refusal =
        std::string(LoginRefusedText) + ": 535 5.7.139 Authentication unsuccessful";
    for (const std::string address :
         {"a@example.com", "b@example.com", "c@example.com", StatusServerAddress})
        fake.Failures[address] = refusal;

    EXPECT_EQ(thread->SendAllData(), -1);
    EXPECT_EQ(fake.Sent.size(), 1u) << "one login in the whole run";
    // Five lines with three recipients and the status server make 20 deliveries. One was tried and
    // failed; the other 19 are each reported without a call to a transport.
    EXPECT_EQ(Count("Result: Not sent: the mail server refused the login earlier in this run"),
              MaxLines * 4 - 1);
    const TPendingRetries pending = GetPendingRetries();
    ASSERT_EQ(pending.Lines.size(), static_cast<std::size_t>(MaxLines));
    for (const TPendingLine& line : pending.Lines)
        EXPECT_EQ(line.Addresses.size(), 4u) << "line " << line.Line;

    fake.Sent.clear();
    now += 15.0 / 1440.0;
    EXPECT_EQ(thread->RetryFailedDeliveries(), -1);
    EXPECT_EQ(fake.Sent.size(), 1u) << "one login in the retry";
    // The retry fails in the same way, so nothing may drop out of the list: deliveries that were
    // skipped stay pending just like the one that was tried.
    EXPECT_EQ(GetPendingRetries().Lines, pending.Lines);

    // The password was mended: the next run tries and delivers everything.
    fake.Failures.clear();
    fake.Sent.clear();
    EXPECT_EQ(thread->SendAllData(), 0);
    EXPECT_EQ(fake.Sent.size(), static_cast<std::size_t>(MaxLines * 4));
}

TEST_F(Transmission, InactiveLinesAreSkippedAndAnyFailureCounts) {
    // Any value but 0 serves the lines, as the settings model defines "Client
    // Type"; a hand-edited 2 is a multi-machine client, not an error.
    Settings.ClientType = 2;
    Settings.Lines[1].Active = true;
    Settings.Lines[4].Active = true;
    Settings.RecipientActive = {true, false, false};
    // Line 2 fails, line 5 succeeds: the transmission failed.
    fake.Failures["a@example.com"] = "550 no such user";
    int calls = 0;
    TTransportSet set = fake.Set();
    auto inner = set.MachineAccount;
    // The wrapper counts every call itself, because L5 is answered here with success and never
    // reaches the fake that records.
    set.MachineAccount = [&](auto& a, auto& s, auto& b, auto& r, auto& n, auto& account) {
        ++calls;
        if (s == "L5")
            return std::string();
        return inner(a, s, b, r, n, account);
    };
    // The transports are handed over when the object is made, so a test with its own set needs a
    // new object. The clock and the status callback belong to the old one and have to be set
    // again.
    thread = std::make_shared<TSendAllDataThread>(set, TMainThreadInvoker{}, dir.Path());
    thread->Now = [this] { return now; };
    thread->SetStatusCallback([this](const StatusReport& r) { lines.push_back(r); });
    EXPECT_EQ(thread->SendAllData(), -1);
    EXPECT_EQ(calls, 4) << "lines 2 and 5, each to a recipient and the status server";
    EXPECT_EQ(Count("Creating Attachment for L2"), 1);
    EXPECT_EQ(Count("Creating Attachment for L5"), 1);
    EXPECT_EQ(Count("Creating Attachment for "), 2);
}

TEST_F(Transmission, RecipientsAndTheStatusServer) {
    struct Case {
        const char* name;
        std::array<bool, 3> active;
        std::array<std::string, 3> emails;
        std::map<std::string, std::string> failures;
        std::vector<std::string> expectedSent;
        int expectedResult;
        // Tells whether the token file exists afterwards. It does when the status server's own
        // mail went out, even if a recipient failed. It does not when that mail failed, or when
        // none was sent because the server is already an active recipient.
        bool marker;
    } cases[] = {
        {"no recipient active",
         {false, false, false},
         {"a@x", "b@x", "c@x"},
         {},
         {StatusServerAddress},
         0,
         true},
        {"recipient 2 fails",
         {true, true, true},
         {"a@x", "b@x", "c@x"},
         {{"b@x", "421 busy"}},
         {"a@x", "b@x", "c@x", StatusServerAddress},
         -1,
         true},
        {"status server is a recipient",
         {false, true, false},
         {"a@x", StatusServerAddress, "c@x"},
         {},
         {StatusServerAddress},
         0,
         false},
        {"status server in other letter case",
         {true, false, false},
         {"MACHINE-STATUS@status.example.com", "", ""},
         {},
         {"MACHINE-STATUS@status.example.com", StatusServerAddress},
         0,
         true},
        {"status server delivery fails",
         {true, false, false},
         {"a@x", "", ""},
         {{StatusServerAddress, "timeout"}},
         {"a@x", StatusServerAddress},
         -1,
         false},
    };
    for (const auto& c : cases) {
        fake.Sent.clear();
        fake.Failures = c.failures;
        lines.clear();
        // The file is made before each case, so a case that expects it to be absent proves that
        // sending removed it and not merely that it was never written.
        std::ofstream(EmailTokenFileName) << "";
        Settings.RecipientActive = c.active;
        Settings.RecipientEmail = c.emails;
        TCTPLineCFG line;
        line.Name = "Line A";
        EXPECT_EQ(thread->SendLineData(dir.Path("att.ezip"), line, Settings), c.expectedResult)
            << c.name;
        std::vector<std::string> sent;
        for (const auto& m : fake.Sent)
            sent.push_back(m.Recipient);
        EXPECT_EQ(sent, c.expectedSent) << c.name;
        EXPECT_EQ(fs::exists(EmailTokenFileName), c.marker) << c.name;
        // The check works both ways: the address may show only where the user entered it as a
        // recipient, and there it has to show. The capital letters of the fourth case do not
        // match, because the comparison is exact; for the same reason that case gets two mails.
        for (const auto& l : lines)
            EXPECT_EQ(l.Text.find(StatusServerAddress) != std::string::npos,
                      c.emails[1] == StatusServerAddress)
                << c.name << ": the status server's address is never shown";
        const bool statusFailed = c.failures.count(StatusServerAddress) != 0;
        EXPECT_EQ(Logged("An Error occured while sending Email to the status server", clRed),
                  statusFailed)
            << c.name << ": its success stays quiet, its failure is told";
        if (statusFailed) {
            EXPECT_TRUE(Logged("Result: timeout", clRed)) << c.name;
        }
    }
    // The reports of a failed recipient, in order.
    fake.Failures = {{"b@x", "550 5.1.1 no such user"}};
    fake.Sent.clear();
    lines.clear();
    Settings.RecipientActive = {false, true, false};
    Settings.RecipientEmail = {"a@x", "b@x", "c@x"};
    thread->SendLineData(dir.Path("att.ezip"), TCTPLineCFG{}, Settings);
    // Exactly two lines, the failure and its reason. The mail to the status server succeeded in
    // the same call and adds none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Logged("An Error occured while sending Email to b@x", clRed));
    EXPECT_TRUE(Logged("Result: 550 5.1.1 no such user", clRed));
}

TEST_F(Transmission, EachSendingMethodGetsItsOwnArguments) {
    Settings.RelayAliasSender = "alias@customer.example";
    Settings.RelayServerName = "relay.customer.example";
    Settings.RecipientActive = {true, false, false};
    // Extra holds what is particular to each method: the customer as sender for the machine
    // account, the address again as the name for system mail, and alias and server for the relay.
    struct Case {
        int method;
        std::string expectedMethod, expectedExtra;
    } cases[] = {
        {MachineAccount, "machine", "Cust"},
        {SystemDefaultAccount, "system", "a@example.com"},
        {SMTPRelayServer, "relay", "alias@customer.example@relay.customer.example"},
    };
    for (const auto& c : cases) {
        fake.Sent.clear();
        Settings.SendingMethod = c.method;
        EXPECT_EQ(thread->SendLineData("att.ezip", Settings.SingleMachine, Settings), 0);
        ASSERT_EQ(fake.Sent.size(), 2u);
        EXPECT_EQ(fake.Sent[0].Method, c.expectedMethod);
        EXPECT_EQ(fake.Sent[0].Extra, c.expectedExtra);
        EXPECT_EQ(fake.Sent[0].Subject, "CTP1");
    }
    fake.Sent.clear();
    lines.clear();
    // Removed first, so that the last check shows that an unknown method does not create the file.
    // Nothing reaches a transport either, not even the mail to the status server.
    fs::remove(EmailTokenFileName);
    Settings.SendingMethod = 7;
    EXPECT_EQ(thread->SendLineData("att.ezip", Settings.SingleMachine, Settings), -1);
    EXPECT_TRUE(fake.Sent.empty());
    EXPECT_TRUE(Logged("Result: No valid sending method [ID: 7] set!", clRed));
    EXPECT_FALSE(fs::exists(EmailTokenFileName));
}

TEST_F(Transmission, TheInfoBlock) {
    Settings.Location = "Town/Land";
    Settings.ContactName = "Ann";
    Settings.ContactPhone = "+1 2";
    Settings.ContactEmail = "ann@x";
    TCTPLineCFG line;
    line.Name = "";
    line.Serial = "S-9";
    line.CTPType = "Type";
    line.TeamviewerID = "123";
    const std::string info = thread->BuildLineInfo(line, Settings);
    // The version depends on the build, so everything from its line to the end is taken from the
    // result itself and added to the expected text. That checks the nine lines before it and its
    // place; the serial number after it is compared on its own below.
    const std::string version = info.substr(info.find("<CLIENT SOFTWARE VERSION>="));
    EXPECT_EQ(info, "<CUSTOMER>=Cust\r\n"
                    "<LOCATION>=Town/Land\r\n"
                    "<LINE NAME>=\r\n"
                    "<LINE SERIAL>=S-9\r\n"
                    "<CTP TYPE>=Type\r\n"
                    "<TEAMVIEWER ID>=123\r\n"
                    "<CUSTOMER CONTACT NAME>=Ann\r\n"
                    "<CUSTOMER CONTACT PHONE>=+1 2\r\n"
                    "<CUSTOMER CONTACT EMAIL>=ann@x\r\n" +
                        version);
    EXPECT_EQ(version.substr(version.find("\r\n") + 2), "<HDD SERIAL NUMBER>=SER123\r\n");
}

// A value cannot add a line of its own to the block that the receiving side
// reads: its control characters become spaces.
TEST_F(Transmission, ControlCharactersInTheInfoBlockBecomeSpaces) {
    // Each character gives one space, however many bytes it has: CR LF becomes two, the two bytes
    // C2 85 and the three bytes E2 80 A8 one each. Letters such as C3 B6 stay whole, so the
    // cleaning cannot work byte by byte. The split literal keeps "c" from being read as part of
    // the \x7f escape.
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"Cust\r\nX-Evil: 1", "Cust  X-Evil: 1"},
        {"Cust\nX", "Cust X"},
        {"a\tb\x7f"
         "c\x01",
         "a b c "},
        {"NEL\xC2\x85next", "NEL next"},
        {"LS\xE2\x80\xA8PS\xE2\x80\xA9", "LS PS "},
        {"K\xC3\xB6ln \xE2\x82\xAC", "K\xC3\xB6ln \xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Settings.CustomerName = c.value;
        TCTPLineCFG line;
        line.Serial = c.value;
        const std::string info = thread->BuildLineInfo(line, Settings);
        // The same value is tried in the first line of the block and in one further down, each
        // time up to the start of the next key, where an added line would show.
        EXPECT_EQ(info.substr(0, info.find("<LINE NAME>")),
                  std::string("<CUSTOMER>=") + c.written + "\r\n<LOCATION>=" + Settings.Location +
                      "\r\n");
        EXPECT_NE(info.find(std::string("<LINE SERIAL>=") + c.written + "\r\n<CTP TYPE>="),
                  std::string::npos)
            << info;
    }
}

TEST_F(Transmission, AnUnexpectedErrorIsReportedAndTheScheduleGoesOn) {
    fake.ThrowFor = "a@example.com";
    // Two days ago, so the daily rule sends in this tick without a force.
    Settings.LastDataSend = now - 2;
    thread->State = TSendAllDataThread::StateRunning;
    thread->Step();
    EXPECT_TRUE(Logged("An Error occured while sending CTP1: disk full", clRed));
    EXPECT_EQ(thread->State, TSendAllDataThread::StateSendFailed);
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, now) << "the failed day is not retried on every tick";
    // The failed state lasts for one tick; the next one only goes back to running and keeps the
    // schedule.
    thread->Step();
    EXPECT_EQ(thread->State, TSendAllDataThread::StateRunning);
}

TEST_F(Transmission, TestEmailSendsEachActiveLineAndStopsAtTheFirstFailure) {
    Settings.ClientType = MultiMachineClient;
    Settings.Lines[0].Active = Settings.Lines[1].Active = Settings.Lines[3].Active = true;
    fake.Failures["t@x"] = "refused";
    TTransportSet set = fake.Set();
    auto inner = set.MachineAccount;
    set.MachineAccount = [&](auto& a, auto& s, auto& b, auto& r, auto& n, auto& account) {
        const std::string result = inner(a, s, b, r, n, account);
        // The fake refuses both lines, but only the answer for L2 is passed on. L1 therefore
        // counts as delivered, L2 ends the run, and L4, though active, is never tried.
        return s == "L2" ? result : std::string();
    };
    thread = std::make_shared<TSendAllDataThread>(set, TMainThreadInvoker{}, dir.Path());
    std::vector<std::string> messages;
    EXPECT_FALSE(
        SendTestEmails(*thread, "t@x", [&](const std::string& m) { messages.push_back(m); }));
    EXPECT_EQ(fake.Recipients(), (std::vector<std::string>{"L1:t@x", "L2:t@x"}));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Email could not be send successfully!\n\r\n\rResult:\n\rrefused"}));
    // A test e-mail goes to the given address only and not to the status server, so it leaves no
    // token file.
    EXPECT_FALSE(fs::exists(EmailTokenFileName));
}

// The real thread against a main thread that serves, then stops serving.
TEST_F(Transmission, TheThreadEndsInBoundedTimeEvenWhenATransportHangs) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> inTransport{false};
    TTransportSet set;
    // Stands for a connection that never answers: the call returns only when the test sets
    // release. inTransport tells the test that the thread is really inside.
    set.MachineAccount = [&](auto&, auto&, auto&, auto&, auto&, auto&) {
        inTransport = true;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        return std::string();
    };
    // The worker's calls run on the thread that serves this queue, here the test's own. That is
    // why shown needs no lock, and why the worker gets no further unless the loop below keeps
    // serving.
    TMainThreadQueue queue;
    auto worker = std::make_shared<TSendAllDataThread>(
        set, [&](const std::function<void()>& fn) { return queue.Invoke(fn); }, dir.Path());
    std::vector<std::string> shown;
    worker->SetStatusCallback([&](const StatusReport& r) { shown.push_back(r.Text); });
    Settings.LastDataSend = 0;
    worker->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inTransport && std::chrono::steady_clock::now() < deadline) {
        // Serves in short slices, so that the loop can look at the state between them and force
        // the first transmission as soon as the worker waits for it. The deadline keeps a broken
        // worker from blocking the whole test run.
        queue.ServeFor(20);
        if (worker->State == TSendAllDataThread::StateAwaitingFirstSend)
            worker->ForceRequested = true;
    }
    ASSERT_TRUE(inTransport);
    EXPECT_EQ(shown.at(0), "Starting Email Data Control Thread....");

    // Closed before Stop: a call into a closed queue returns false instead of waiting, so the
    // worker cannot hang on a main thread that is itself waiting for the worker to end.
    queue.Close();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker->Stop(200)) << "the transport still holds the thread";
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // Starts as true, so that only the answer of ReportStatus can make it false.
    bool reported = true;
    std::thread([&] { reported = worker->ReportStatus("late", clBlack, true, true); }).join();
    EXPECT_FALSE(reported) << "a main thread that stopped serving is not waited for";
    // The program's end: the last lines go to the log file on the thread itself.
    std::mutex closingMutex;
    std::vector<std::string> closing;
    // This callback runs on the worker itself, since nobody serves the queue any more; closing is
    // therefore guarded, unlike shown.
    worker->SetClosingStatusCallback([&](const StatusReport& r) {
        std::lock_guard<std::mutex> lock(closingMutex);
        closing.push_back(r.Text);
    });
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // Stop may be called again after it gave up. With the transport released the thread now ends
    // within the limit.
    EXPECT_TRUE(worker->Stop(10000));
    EXPECT_EQ(Settings.LastDataSend, 0) << "an interrupted transmission is not counted";
    std::lock_guard<std::mutex> lock(closingMutex);
    EXPECT_NE(std::find(closing.begin(), closing.end(),
                        "The transmission was stopped: the program is ending"),
              closing.end());
}

// The set-up dialog stores while a transmission runs: each mail still goes out
// as the settings were when its transmission started, its attachment named
// after the same customer its info block names.
TEST_F(Transmission, ATransmissionWorksOnOneSnapshotWhileTheDialogStores) {
    Settings.LastDataSend = now - 0.25;
    std::atomic<bool> done{false};
    // Each of the 40 runs sends three mails, two recipients and the status server, which gives the
    // 120 checked below. Only this thread writes to fake.Sent, and it is read after the join.
    std::thread worker([&] {
        for (int n = 0; n < 40; ++n)
            thread->SendAllData();
        done = true;
    });
    for (int n = 0; !done; ++n) {
        // The lock is held over both assignments, so a snapshot taken under it sees the two names
        // of the same round. It is released at the end of each round, or the worker could never
        // take its copy.
        const auto lock = LockSettings();
        Settings.CustomerName = n % 2 ? "Alpha" : "Bravo";
        Settings.SingleMachine.Name = n % 2 ? "Line A" : "Line B";
    }
    worker.join();
    ASSERT_EQ(fake.Sent.size(), 120u);
    for (const Mail& m : fake.Sent) {
        // "<CUSTOMER>=" is 11 characters long, so the name runs from there to the first line end.
        // If a run read the settings twice, the attachment could be called "Alpha" while the body
        // says "Bravo".
        const std::string customer = m.Body.substr(11, m.Body.find("\r\n") - 11);
        EXPECT_EQ(m.Attachment, dir.Path() + customer + " - " + m.Subject + ".ezip") << m.Body;
        EXPECT_NE(m.Body.find("<LINE NAME>=" + m.Subject + "\r\n"), std::string::npos) << m.Body;
    }
}

// Transports that hold the first call of one thread until released.
struct HeldTransport {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Holding = false, Released = false;

    // Neither flag is ever set back. After Release the wait is met at once, so later calls pass
    // straight through and only the first one is held.
    void HoldHere() {
        std::unique_lock<std::mutex> lock(Mutex);
        Holding = true;
        Changed.notify_all();
        Changed.wait(lock, [&] { return Released; });
    }
    // Holding stays set, so it does not matter whether the other thread arrives before or after
    // this call.
    void WaitUntilHolding() {
        std::unique_lock<std::mutex> lock(Mutex);
        Changed.wait(lock, [&] { return Holding; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(Mutex);
        Released = true;
        Changed.notify_all();
    }
};

TEST_F(Transmission, ATestEmailDoesNotRebuildTheAttachmentsOfARunningTransmission) {
    HeldTransport held;
    const std::thread::id mainThread = std::this_thread::get_id();
    TTransportSet set = fake.Set();
    auto inner = set.MachineAccount;
    set.MachineAccount = [&](auto& a, auto& s, auto& b, auto& r, auto& n, auto& account) {
        // The thread tells the two senders apart: the transmission runs on the worker and is held,
        // while a mail sent by the test e-mail on the main thread would go straight through and
        // show up in Sent.
        if (std::this_thread::get_id() != mainThread)
            held.HoldHere(); // the transmission is sending its attachment
        return inner(a, s, b, r, n, account);
    };
    thread = std::make_shared<TSendAllDataThread>(set, TMainThreadInvoker{}, dir.Path());
    thread->Now = [this] { return now; };
    thread->SetStatusCallback([this](const StatusReport& r) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(r);
    });
    Settings.LastDataSend = now - 0.25;
    thread->State = TSendAllDataThread::StateRunning;
    thread->ForceRequested = true;
    std::thread worker([&] { thread->Step(); });
    // Needed before the test e-mail: only now is it certain that the attachment is built and its
    // sending has begun.
    held.WaitUntilHolding();

    std::vector<std::string> messages;
    EXPECT_FALSE(
        SendTestEmails(*thread, "t@x", [&](const std::string& m) { messages.push_back(m); }));
    // The test e-mail gives up at once with the reason instead of waiting for the transmission,
    // which could not end while this thread still has to release it.
    EXPECT_EQ(messages, std::vector<std::string>{TestEmailFailureText(TransmissionRunningText)});
    {
        // The worker may still report, and Count does not lock by itself.
        std::lock_guard<std::mutex> lock(linesMutex);
        EXPECT_EQ(Count("Creating Attachment for "), 1) << "only the transmission's own";
    }
    // Has to come before the join, which would otherwise wait for a worker that is still held.
    held.Release();
    worker.join();
    EXPECT_EQ(fake.Recipients(),
              (std::vector<std::string>{"CTP1:a@example.com", "CTP1:c@example.com",
                                        std::string("CTP1:") + StatusServerAddress}));
}

TEST_F(Transmission, AForcedTransmissionWaitsForARunningTestEmail) {
    Settings.LastDataSend = now - 0.25;
    thread->State = TSendAllDataThread::StateRunning;
    int attachmentsWhileTesting = -1;
    bool stillRequested = false;
    TTransportSet set = fake.Set();
    auto inner = set.MachineAccount;
    set.MachineAccount = [&](auto& a, auto& s, auto& b, auto& r, auto& n, auto& account) {
        if (r == "t@x") {
            // "Force Transmission" pressed while the test mail is on its way;
            // the thread's next tick comes.
            thread->ForceRequested = true;
            // The tick runs on another thread and is joined inside the transport, so Step has to
            // return while the test e-mail is still busy; if it waited for the mail, neither could
            // go on. The member is read when the call comes, so this is the object made below and
            // not the fixture's.
            std::thread([&] { thread->Step(); }).join();
            attachmentsWhileTesting = Count("Creating Attachment for ");
            stillRequested = thread->ForceRequested;
        }
        return inner(a, s, b, r, n, account);
    };
    thread = std::make_shared<TSendAllDataThread>(set, TMainThreadInvoker{}, dir.Path());
    thread->Now = [this] { return now; };
    thread->State = TSendAllDataThread::StateRunning;
    thread->SetStatusCallback([this](const StatusReport& r) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(r);
    });
    // An empty message callback is allowed on success.
    EXPECT_TRUE(SendTestEmails(*thread, "t@x", {}));
    EXPECT_EQ(attachmentsWhileTesting, 1) << "the test mail's own attachment only";
    EXPECT_TRUE(stillRequested) << "the request waits for the test to end";
    // The request was kept, so the next tick sends although only six hours have passed since the
    // last transmission. Its attachment is the second one built.
    thread->Step();
    EXPECT_EQ(Count("Creating Attachment for "), 2);
    EXPECT_TRUE(Logged("Data transmit has been forced !", clBlue));
    EXPECT_FALSE(thread->ForceRequested);
}

// Texts from the settings reach the status lines, and through them the view,
// the terminal and the log file: a line break or an escape sequence in them
// must not start a line of its own.
TEST_F(Transmission, LineBreaksAndEscapesFromTheSettingsShowAsBlanks) {
    Settings.CustomerName = "Evil\r\n17.12.2026 Successfully send Data to x";
    // Traced: the escape, C2 85, E2 80 A8 and the tab each become one blank, which gives "L [2J  1
    // " and explains the two blanks before the dash in the text expected below. The literal is
    // split so that the "1" does not join the hex escape.
    Settings.SingleMachine.Name = "L\x1B[2J\xC2\x85\xE2\x80\xA8"
                                  "1\t";
    Settings.RecipientEmail[0] = "a@x\n";
    // The key holds the raw line break: the address goes to the transport unchanged, and only the
    // text that is shown is cleaned. Otherwise this failure would not be found and no result line
    // would appear.
    fake.Failures["a@x\n"] = "550 bad\r\nforged";
    thread->SendAllData();
    ASSERT_FALSE(lines.empty());
    for (const StatusReport& l : lines)
        for (unsigned char ch : l.Text)
            ASSERT_TRUE(ch >= 0x20 && ch != 0x7F) << l.Text;
    EXPECT_EQ(Count("Creating Attachment for L [2J  1  - File name: "), 1);
    // The attachment's file name turns them into "_" before the line is shown.
    EXPECT_NE(Texts()[0].find("Evil__17.12.2026 Successfully"), std::string::npos) << Texts()[0];
    EXPECT_TRUE(Logged("Result: 550 bad  forged", clRed));

    // C2 9B is a control character of two bytes that opens an escape sequence on some terminals,
    // so it becomes a blank as well. A lone C2 at the end is no complete character and is left as
    // it is.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, \xC3\xBC and \xE2\x82\xAC", "plain text, \xC3\xBC and \xE2\x82\xAC"},
        {"a\rb\nc\r\nd\x7F"
         "e",
         "a b c  d e"},
        {"\xC2\x9B"
         "31m\xE2\x80\xA9",
         " 31m "},
        {"cut \xC2", "cut \xC2"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(StatusLineText(text), shown) << text;
}

TEST_F(Transmission, AStoredDateThatCouldNotBeReadTransmitsAtOnce) {
    // Unlike zero, this value stands for a transmission that is overdue. The first tick only
    // starts the object, without asking for the window, and the second one sends.
    Settings.LastDataSend = OverdueDataSend;
    thread->Step();
    EXPECT_FALSE(thread->ShowWindowRequested);
    EXPECT_EQ(thread->State, TSendAllDataThread::StateRunning);
    thread->Step();
    EXPECT_EQ(Count("Creating Attachment for "), 1);
    EXPECT_DOUBLE_EQ(Settings.LastDataSend, now);
}

// The retries of a failed transmission: a forced one at 14:30 where c and
// the status server fail; the daily schedule is left at 14:30.
class Retries : public Transmission {
protected:
    static constexpr double kMinute = 1.0 / 1440.0;
    void SetUp() override {
        Transmission::SetUp();
        t0 = now;
        // Half a day ago, so nothing is due by the schedule and the transmission below comes from
        // the force alone.
        Settings.LastDataSend = now - 0.5;
        thread->Step(); // start
        fake.Failures = {{"c@example.com", "421 down"}, {StatusServerAddress, "421 down"}};
        thread->ForceRequested = true;
        thread->Step();
        // An ASSERT in SetUp ends it there and the test body is not run, so no retry test starts
        // from a wrong state.
        ASSERT_EQ(fake.Sent.size(), 3u);
        thread->Step(); // the failed state lasts one tick
        fake.Sent.clear();
        // The texts are kept before lines is cleared, because the line that names the first retry
        // was already logged here.
        transmissionTexts = Texts();
        lines.clear();
    }
    // One tick at minute m after the failure; the recipients served in it.
    std::vector<std::string> TickAt(double minutes) {
        // Minutes count from the failure and not from the tick before, so TickAt(60) is 15:30
        // whatever came earlier.
        now = t0 + minutes * kMinute;
        fake.Sent.clear();
        thread->Step();
        return fake.Recipients();
    }
    double t0 = 0;
    std::vector<std::string> transmissionTexts; // what the failed transmission told
};

TEST_F(Retries, EachStepDeliversOnlyWhatFailedAndTheScheduleStays) {
    const std::string status = std::string("CTP1:") + StatusServerAddress;
    ASSERT_EQ(GetPendingRetries().Lines.size(), 1u);
    EXPECT_EQ(GetPendingRetries().Lines[0].Addresses,
              (std::vector<std::string>{"c@example.com", StatusServerAddress}));
    EXPECT_FALSE(fs::exists(EmailTokenFileName));

    // The line after the failed transmission told when the retry comes.
    EXPECT_NE(std::find(transmissionTexts.begin(), transmissionTexts.end(),
                        "Next Data will be send in : 23:59:59 (at 18.12.2026 14:30:00) - next "
                        "retry of the failed deliveries at 17.12.2026 14:45:00"),
              transmissionTexts.end());
    // 14.9 minutes are 14:54, just short of the first step, so nothing is sent. The daily
    // countdown then stands at 24:00:00 - 00:14:54 = 23:45:06.
    EXPECT_TRUE(TickAt(14.9).empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Text, "Next Data will be transmitted in : 23:45:06 - next retry of the "
                                 "failed deliveries at 17.12.2026 14:45:00");

    // The status server is back, c is not.
    fake.Failures = {{"c@example.com", "421 still down"}};
    lines.clear();
    EXPECT_EQ(TickAt(15), (std::vector<std::string>{"CTP1:c@example.com", status}));
    EXPECT_TRUE(Logged("Retrying the failed deliveries of line CTP1 (1 of 3)", clBlue));
    EXPECT_EQ(Count("Creating Attachment for CTP1"), 1) << "the attachment is built again";
    EXPECT_TRUE(Logged("An Error occured while sending Email to c@example.com", clRed));
    EXPECT_TRUE(fs::exists(EmailTokenFileName));
    EXPECT_DOUBLE_EQ(GetLastDataSend(), t0) << "a retry never moves the daily schedule";
    EXPECT_EQ(GetPendingRetries().Lines.at(0).Addresses,
              (std::vector<std::string>{"c@example.com"}));

    // The second step is due 60 minutes after the failure, not after the first retry; counted from
    // that one it would come at minute 75.
    EXPECT_TRUE(TickAt(59).empty());
    fake.Failures.clear();
    lines.clear();
    EXPECT_EQ(TickAt(60), (std::vector<std::string>{"CTP1:c@example.com"}));
    EXPECT_TRUE(Logged("Retrying the failed deliveries of line CTP1 (2 of 3)", clBlue));
    EXPECT_TRUE(Logged("Successfully send Data to c@example.com", clGreen));
    EXPECT_TRUE(fs::exists(EmailTokenFileName)) << "a retry without the status server keeps it";
    EXPECT_TRUE(GetPendingRetries().Lines.empty());
    // Zero means that no retry is due, now or later.
    EXPECT_EQ(thread->NextRetryDue(), 0);

    EXPECT_TRUE(TickAt(240).empty());
    EXPECT_DOUBLE_EQ(GetLastDataSend(), t0);
    // The day after the transmission, the daily rule sends everything again.
    EXPECT_EQ(TickAt(24 * 60 + 1).size(), 3u);
}

// A retry stopped in the middle of its line has not served the line: it
// fails, and everything it was to retry (the status server too) stays.
TEST_F(Retries, ARetryStoppedDuringItsLineFailsAndStaysPending) {
    const TPendingRetries before = GetPendingRetries();
    fake.Failures.clear();
    // The stop comes in the middle of the send to c. That mail is still recorded and answered with
    // success, but the one to the status server is not sent any more. The list stays as it was, so
    // c is served again by a later retry.
    fake.OnSend = [this](const std::string& address) {
        if (address == "c@example.com")
            thread->RequestStop("the program is ending");
    };
    now = t0 + 15 * kMinute;
    EXPECT_EQ(thread->RetryFailedDeliveries(), -1);
    EXPECT_EQ(fake.Recipients(), (std::vector<std::string>{"CTP1:c@example.com"}));
    EXPECT_EQ(GetPendingRetries(), before);
}

TEST_F(Retries, TheLastStepGivesUpAndMissedStepsAreNotMadeUp) {
    // Down all the time; the program was not running at 15 and 60 minutes.
    fake.Failures = {{"c@example.com", "421 down"}, {StatusServerAddress, "421 down"}};
    // At minute 61 two steps have passed, yet only one retry is made, and it carries the number of
    // the later step. Minute 62 then has nothing to do until step 3 at 240.
    EXPECT_EQ(TickAt(61).size(), 2u);
    EXPECT_TRUE(Logged("Retrying the failed deliveries of line CTP1 (2 of 3)", clBlue));
    EXPECT_TRUE(TickAt(62).empty());
    EXPECT_EQ(TickAt(240).size(), 2u);
    EXPECT_TRUE(Logged("Retrying the failed deliveries of line CTP1 (3 of 3)", clBlue));
    EXPECT_TRUE(Logged("The failed deliveries were retried 3 times; the next transmission sends "
                       "every line again",
                       clRed));
    // The list is emptied after the last step even though nothing was delivered; the next daily
    // transmission sends every line anyway.
    EXPECT_TRUE(GetPendingRetries().Lines.empty());
    EXPECT_TRUE(TickAt(600).empty());
}

TEST_F(Retries, AForcedTransmissionCancelsThemAndNoRetryMinutesMeanNone) {
    fake.Failures.clear();
    thread->ForceRequested = true;
    now = t0 + 5 * kMinute;
    thread->Step();
    EXPECT_EQ(fake.Sent.size(), 3u);
    EXPECT_TRUE(GetPendingRetries().Lines.empty());
    // Minute 15 would have been the first step of the old failure. The forced run delivered
    // everything and took its place.
    EXPECT_TRUE(TickAt(15).empty());

    // Without any minutes a failure is not kept for later: the list is empty once the tick of the
    // failed state has passed.
    Settings.RetryMinutes.clear();
    fake.Failures = {{"a@example.com", "421 down"}};
    fake.Sent.clear();
    thread->ForceRequested = true;
    thread->Step();
    EXPECT_EQ(fake.Sent.size(), 3u);
    thread->Step();
    EXPECT_TRUE(GetPendingRetries().Lines.empty());
    EXPECT_EQ(thread->NextRetryDue(), 0);
    EXPECT_TRUE(TickAt(20).empty());
}

TEST_F(Retries, PendingRetriesSurviveARestartAndRunWhenDue) {
    Settings.SettingsFilePath = dir.Path("emailClient.ini");
    const TPendingRetries before = GetPendingRetries();
    SaveSettings();
    // Clears what is in memory, so that the values compared below can only come from the file, as
    // in a new run of the program.
    Settings = TSettings{};
    LoadSettings(dir.Path("emailClient.ini"));
    EXPECT_EQ(GetPendingRetries().Lines, before.Lines);
    // The time has to come back to within a second, not exactly as the double it was.
    EXPECT_NEAR(GetPendingRetries().FailedAt, t0, 1.0 / 86400);
    EXPECT_EQ(Settings.RetryMinutes, (std::vector<std::int32_t>{15, 60, 240}));

    // A new program run after the first step's time.
    auto restarted = std::make_shared<TSendAllDataThread>(fake.Set(), TMainThreadInvoker{},
                                                          dir.Path());
    now = t0 + 16 * kMinute;
    restarted->Now = [this] { return now; };
    restarted->SetStatusCallback([this](const StatusReport& r) { lines.push_back(r); });
    fake.Failures.clear();
    // The first tick only starts the new object; the second finds the step of minute 15 passed and
    // makes the retry.
    restarted->Step();
    restarted->Step();
    EXPECT_EQ(fake.Recipients(), (std::vector<std::string>{"CTP1:c@example.com",
                                                           std::string("CTP1:") +
                                                               StatusServerAddress}));
    EXPECT_TRUE(GetPendingRetries().Lines.empty());

    // The keys are gone from the file once nothing is pending; empty minutes
    // are kept as no retries.
    Settings.RetryMinutes.clear();
    SaveSettings();
    // The defaults are 15, 60 and 240, so an empty list has to be read from the file as a value of
    // its own. If it were taken for a missing entry, the retries would come back.
    Settings = TSettings{};
    LoadSettings(dir.Path("emailClient.ini"));
    EXPECT_TRUE(GetPendingRetries().Lines.empty());
    EXPECT_TRUE(Settings.RetryMinutes.empty());
}

TEST(RetryMinutes, ReadsAscendingMinutesAndRefusesTheRest) {
    // Filled beforehand, so that the checks show the old content being replaced and not added to.
    std::vector<std::int32_t> value{1};
    EXPECT_TRUE(ParseRetryMinutes(" 5, 30 ,120", value));
    EXPECT_EQ(value, (std::vector<std::int32_t>{5, 30, 120}));
    EXPECT_TRUE(ParseRetryMinutes("", value));
    EXPECT_TRUE(value.empty());
    value = {7};
    // Refused are a gap, a falling order, zero, a negative number, a wrong separator, letters,
    // 10081 (one minute more than seven days) and a number too large for 32 bits. The value 7 has
    // to survive each of them.
    for (const char* bad : {"15,,60", "60,15", "0", "-5", "15;60", "x", "10081", "99999999999"})
        EXPECT_FALSE(ParseRetryMinutes(bad, value)) << bad;
    EXPECT_EQ(value, (std::vector<std::int32_t>{7}));
    EXPECT_EQ(RetryMinutesText({15, 60, 240}), "15,60,240");
}

TEST(MainThreadQueue, ServesCallsInOrderAndSurvivesAThrowingCall) {
    TMainThreadQueue queue;
    std::vector<int> order;
    std::thread worker([&] {
        EXPECT_TRUE(queue.Invoke([&] { order.push_back(1); }));
        // The error stays with the call that raised it: Invoke still returns true, the serving
        // loop goes on, and the next call is served.
        EXPECT_TRUE(queue.Invoke([] { throw std::runtime_error("x"); }));
        EXPECT_TRUE(queue.Invoke([&] { order.push_back(2); }));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The calls run on this thread inside ServeFor, so order is read and written by one thread
    // only and needs no lock.
    while (order.size() < 2 && std::chrono::steady_clock::now() < deadline)
        queue.ServeFor(10);
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    queue.Close();
    EXPECT_FALSE(queue.Invoke([] {}));
}

} // namespace
