// The "Test Email" command against a loopback SMTP server.
#include "GuiTestSupport.h"
#include "TempDir.h"
#include "TestPeers.h"

#include "app/MailTransports.h"
#include "app/MainWindow.h"
#include "app/StatusLog.h"
#include "settings/Placeholders.h"
#include "settings/Settings.h"
#include "transports/MachineAccountTransport.h"

#include <QMessageBox>

#include <gtest/gtest.h>

using guitest::TModalAnswerer;
using guitest::ToQColor;
using guitest::ViewHasLine;

namespace {

// Presses the form's test button with scripted dialog answers, then compares the dialogs shown,
// the mails a loopback SMTP server received and the coloured lines in the status view. The fixture
// builds a real TForm1 but wraps its machine account transport, so that a line picked by its
// subject can be made to fail. The global Settings is filled after the form is built, so the
// values set here are the ones in force at the click. A TModalAnswerer has to exist before the
// click, since the dialogs are answered while BitBtn1Click is still running.
const QString kStart = QStringLiteral("Testing Email Set Up -- sending test emails");
const QString kDone = QStringLiteral("Testing Email Set Up -- Done");

class TestEmailTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { guitest::EnsureApplication(); }

    void SetUp() override {
        SetLogFolder(dir.Path());
        TForm1Setup setup;
        setup.DataFolder = dir.Path();
        // Fixed answers for the tray and the disk serial keep the form independent of the machine
        // running the tests.
        setup.TrayAvailable = [] { return true; };
        setup.DiskSerial = [] { return std::string("TEST-DISK"); };
        setup.MakeTransports = [this](const std::string& folder, std::function<void()> serveEvents,
                                      std::function<bool()> shuttingDown) {
            TTransportSet set = MakeMailTransports({folder, serveEvents, shuttingDown});
            // Copied before the member is replaced, so the wrapper calls the original function and
            // not itself.
            auto real = set.MachineAccount;
            set.MachineAccount = [this, real](const std::string& path, const std::string& subject,
                                              const std::string& body, const std::string& to,
                                              const std::string& sender,
                                              const TMachineAccountCFG& account) {
                // Read at sending time through this, so a test can set failingSubject after SetUp.
                // Left empty, it matches none of the "Line n" subjects and every mail takes the
                // real way.
                if (subject != failingSubject)
                    return real(path, subject, body, to, sender, account);
                // This line's server has gone away.
                TMachineAccountCFG gone = account;
                // The port is changed in a copy, so the account in Settings still points at the
                // running server for the other lines.
                gone.Port = ClosedPort();
                return SendByMachineAccountWith(gone, {}, path, subject, body, to, sender);
            };
            return set;
        };
        form = std::make_unique<TForm1>(setup);

        Settings.CustomerName = "Customer";
        Settings.SendingMethod = MachineAccount;
        Settings.MachineAccountCFG = {"127.0.0.1", server.Port(), "", "", "off"};
        // Settings outlives each fixture, so all lines are named and switched off again here,
        // whatever an earlier test activated.
        for (int n = 0; n < MaxLines; ++n) {
            Settings.Lines[n].Name = "Line " + std::to_string(n + 1);
            Settings.Lines[n].Active = false;
        }
    }

    // The transport wrapper made for the form points back into this fixture, so the form goes
    // first, while the members it uses still exist.
    void TearDown() override { form.reset(); }

    void ActivateLines(std::initializer_list<int> numbers) {
        Settings.ClientType = MultiMachineClient;
        for (int n : numbers)
            Settings.Lines[n - 1].Active = true;
    }

    std::vector<std::string> Subjects() const {
        std::vector<std::string> subjects;
        for (const TReceivedMail& mail : server.Mails())
            subjects.push_back(mail.Get("subject"));
        return subjects;
    }

    test::TempDir dir;
    TSmtpTestServer server;
    std::string failingSubject;
    std::unique_ptr<TForm1> form;
};

TEST_F(TestEmailTest, ThePlaceholderAnswerIsRefused) {
    // Cancelling must end like accepting the prefilled placeholder: both lead to the same refusal.
    const std::pair<const char*, TModalAnswerer::Handler> answers[] = {
        {"cancel", TModalAnswerer::Cancel()},
        {"placeholder", TModalAnswerer::EnterText(PlaceholderAddress)},
    };
    ActivateLines({1});
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        // A new answerer for each case, so its list of shown dialogs starts empty; the second
        // answer closes the refusal.
        TModalAnswerer answerer({answer, TModalAnswerer::Click(QMessageBox::Ok)});
        form->BitBtn1Click();
        ASSERT_EQ(answerer.ShownDialogs().size(), 2u);
        EXPECT_EQ(answerer.ShownDialogs()[0].Title, "Enter recipient");
        EXPECT_EQ(answerer.ShownDialogs()[0].Text, "Email Address:");
        EXPECT_EQ(answerer.ShownDialogs()[0].Value, PlaceholderAddress);
        EXPECT_EQ(answerer.ShownDialogs()[1].Text,
                  QString(PlaceholderAddress) + "is not a valid email address!");
        EXPECT_EQ(answerer.ShownDialogs()[1].Icon, QMessageBox::NoIcon);
        // The caption of the set-up dialog's plain messages too.
        EXPECT_EQ(answerer.ShownDialogs()[1].Title, "emailClient");
    }
    // Without the start line in the view, the refusal came before the test run began, not from a
    // failed sending.
    EXPECT_FALSE(ViewHasLine(*form, kStart, ToQColor(clBlue)));
    EXPECT_TRUE(server.Mails().empty());
}

TEST_F(TestEmailTest, EachActiveLineSendsItsOwnMail) {
    // Two lines with a gap between them show that inactive ones are skipped and that mails go out
    // in line order.
    ActivateLines({2, 5});
    TModalAnswerer answerer({TModalAnswerer::EnterText("tester@example.org")});
    form->BitBtn1Click();
    EXPECT_EQ(answerer.ShownDialogs().size(), 1u) << "no error box";
    EXPECT_EQ(answerer.Unexpected(), 0);

    const std::vector<TReceivedMail> mails = server.Mails();
    ASSERT_EQ(mails.size(), 2u);
    const char* expected[] = {"Line 2", "Line 5"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(mails[i].Get("subject"), expected[i]);
        EXPECT_EQ(mails[i].Get("to-address"), "tester@example.org");
        EXPECT_EQ(mails[i].Get("from-name"), "Customer");
        EXPECT_NE(mails[i].Get("part-text").find(std::string("<LINE NAME>=") + expected[i]),
                  std::string::npos);
        const auto files = mails[i].All("part-filename");
        EXPECT_NE(std::find(files.begin(), files.end(),
                            std::string("Customer - ") + expected[i] + ".ezip"),
                  files.end());
    }
    EXPECT_TRUE(ViewHasLine(*form, kStart, ToQColor(clBlue)));
    EXPECT_TRUE(ViewHasLine(*form, kDone, ToQColor(clBlue)));
}

TEST_F(TestEmailTest, AFailedLineShowsTheErrorAndEndsTheTest) {
    ActivateLines({1, 2, 3});
    failingSubject = "Line 2";
    TModalAnswerer answerer(
        {TModalAnswerer::EnterText("tester@example.org"), TModalAnswerer::Click(QMessageBox::Ok)});
    form->BitBtn1Click();
    ASSERT_EQ(answerer.ShownDialogs().size(), 2u);
    const auto& error = answerer.ShownDialogs()[1];
    EXPECT_EQ(error.Title, "Error");
    EXPECT_EQ(error.Icon, QMessageBox::Critical);
    EXPECT_TRUE(error.Text.startsWith("Email could not be send successfully!\n\nResult:\n"))
        << error.Text.toStdString();
    // Some reason must follow the fixed heading; its wording is left open, as it comes from the
    // failed connection.
    EXPECT_GT(error.Text.size(),
              QString("Email could not be send successfully!\n\nResult:\n").size());

    EXPECT_EQ(Subjects(), std::vector<std::string>{"Line 1"});
    EXPECT_TRUE(ViewHasLine(*form, kDone, ToQColor(clBlue)));
}

TEST_F(TestEmailTest, AnEmptyAnswerIsUsedAndAnInvalidMethodIsReported) {
    Settings.ClientType = SingleMachineClient;
    // 7 is no valid method, and the error text must quote it. All lines are inactive here, so the
    // single machine type has to reach the sending step without them.
    Settings.SendingMethod = 7;
    TModalAnswerer answerer(
        {TModalAnswerer::EnterText(""), TModalAnswerer::Click(QMessageBox::Ok)});
    form->BitBtn1Click();
    ASSERT_EQ(answerer.ShownDialogs().size(), 2u);
    EXPECT_EQ(
        answerer.ShownDialogs()[1].Text,
        "Email could not be send successfully!\n\nResult:\nNo valid sending method [ID: 7] set!");
    // The start line proves that the empty recipient passed the check that stops the placeholder;
    // the failure comes later, from the method.
    EXPECT_TRUE(ViewHasLine(*form, kStart, ToQColor(clBlue)));
    EXPECT_TRUE(ViewHasLine(*form, kDone, ToQColor(clBlue)));
    EXPECT_TRUE(server.Mails().empty());
}

} // namespace
