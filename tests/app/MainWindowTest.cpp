// The main window offscreen: layout, log view, start-up, closing, the
// notification icon.
#include "GuiTestSupport.h"
#include "TempDir.h"

#include "app/MainWindow.h"
#include "app/StatusLog.h"
#include "platform/Clock.h"
#include "settings/Settings.h"
#include "setup/EmailSetUpForm.h"
#include "setup/FileFilterSetUpForm.h"
#include "setup/SMTPRelayServerSetUpForm.h"
#include "transmission/SendAllDataThread.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

using guitest::TModalAnswerer;
using guitest::ToQColor;
using guitest::ViewHasLine;
using guitest::ViewLines;
using guitest::WaitFor;

namespace {

// The thread's first-run notice, expected in red. The tests use it to tell that the thread has
// started without a stored transmission.
const QString kNeverSent = QStringLiteral("There was never data transmitted from this account!");
// Expected in blue once the thread has a transmission to count from, either stored in the settings
// or forced by the button. Until then the view must not hold it.
const QString kReady = QStringLiteral("####  Email Data Control Thread ready ####");

// Each test gets its own temporary folder for settings and log, builds the window through
// MakeForm, and drives it by clicks, emitted signals or direct calls. The thread's lines arrive
// while the test waits, so results that depend on the thread or on the event loop are awaited with
// WaitFor rather than checked at once.
class MainWindowTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is created, so this runs ahead of
    // the suite's tests.
    static void SetUpTestSuite() { guitest::EnsureApplication(); }

    // Builds a window whose surroundings are fixed: the log and data folder are the test's own,
    // and the notification area and disk serial come from lambdas instead of the machine. The log
    // folder is set before the form exists. A test that needs stored settings must call
    // WriteSettings first. The Closed handler captures the fixture, which outlives the form
    // because the form is a local of the test body.
    std::unique_ptr<TForm1> MakeForm(bool trayAvailable = true) {
        SetLogFolder(dir.Path());
        TForm1Setup setup;
        setup.DataFolder = dir.Path();
        setup.TrayAvailable = [trayAvailable] { return trayAvailable; };
        setup.DiskSerial = [] { return std::string("TEST-DISK"); };
        auto form = std::make_unique<TForm1>(setup);
        QObject::connect(form.get(), &TForm1::Closed, [this] { ++closedSignals; });
        return form;
    }

    // Settings as a previous run left them.
    void WriteSettings(const std::function<void(TSettings&)>& edit) {
        // SaveSettings takes no path, so the load comes first: it names the file that the save
        // then goes to, and fills the global Settings that the edit changes.
        LoadSettings(dir.Path("emailClient.ini"));
        edit(Settings);
        SaveSettings();
    }

    // The settings are addressed as emailClient.ini, but a save puts them into emailClient.eIni,
    // so that is the name to check and to remove.
    bool SettingsFileExists() const { return dir.Exists("emailClient.eIni"); }
    void RemoveSettingsFile() const { std::filesystem::remove(dir.Path("emailClient.eIni")); }

    test::TempDir dir;
    // Counts Closed from every form MakeForm built in this test. Tests that build more than one
    // form set it back to 0 in between.
    int closedSignals = 0;
};

TEST_F(MainWindowTest, SizeAndPlaceFollowTheWorkAreaAndTheButtonsSplitTheViewInThirds) {
    struct Case {
        QRect WorkArea;
        QRect Window;
    };
    // The window takes half the width and a third of the height, rounded down, and is placed from
    // the far edges. For 1920 x 1040 that is 960 x 346 at x = 1920 - 960 = 960 and y = 1040 - 346
    // = 694. In the last case the right edge is 100 + 1820 = 1920, so x = 1920 - 910 = 1010, and y
    // = 30 + 1010 - 336 = 704.
    const Case cases[] = {
        {{0, 0, 1920, 1040}, {960, 694, 960, 346}},
        {{0, 0, 1366, 728}, {683, 486, 683, 242}},
        // Integer divisions: the window is the smaller half and third.
        {{0, 0, 1025, 769}, {513, 513, 512, 256}},
        // A work area that does not start at the screen's corner (taskbar
        // on the left or at the top): still its bottom-right corner.
        {{100, 30, 1820, 1010}, {1010, 704, 910, 336}},
    };
    auto form = MakeForm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.WorkArea.width());
        form->PlaceInWorkArea(c.WorkArea);
        EXPECT_EQ(form->geometry(), c.Window);

        // The button height is read from the form, not fixed here. The view starts right below the
        // buttons, so its top and height follow from this value.
        const int h = form->ForceTransmissionBitBtn->height();
        EXPECT_GT(h, 0);
        const QRect view = form->LogOutputRichEdit->geometry();
        // The view keeps 50 pixels free on the left and on the right and 25 below. The buttons
        // start at the same 50 and share its width.
        EXPECT_EQ(view, QRect(50, h, c.Window.width() - 100, c.Window.height() - 25 - h));
        const int w = view.width() / 3;
        EXPECT_EQ(form->ForceTransmissionBitBtn->geometry(), QRect(50, 0, w, h));
        EXPECT_EQ(form->BitBtn1->geometry(), QRect(50 + w, 0, w, h));
        EXPECT_EQ(form->SetUpBitBtn->geometry(), QRect(50 + 2 * w, 0, w, h));
    }
    // 1920 x 1040: a log view 860 wide, buttons 286 wide at 50, 336 and 622.
    form->PlaceInWorkArea({0, 0, 1920, 1040});
    // 860 / 3 gives 286, so the buttons start at 50, 50 + 286 = 336 and 50 + 572 = 622. The last
    // one ends at 908, two pixels short of the view's right edge at 910: the remainder of the
    // division stays unused.
    EXPECT_EQ(form->BitBtn1->x(), 336);
    EXPECT_EQ(form->SetUpBitBtn->x(), 622);
    EXPECT_EQ(form->SetUpBitBtn->width(), 286);

    EXPECT_EQ(form->ForceTransmissionBitBtn->text(), "Force Transmission");
    EXPECT_EQ(form->BitBtn1->text(), "Test Email");
    EXPECT_EQ(form->SetUpBitBtn->text(), "Set Up");
    EXPECT_EQ(form->windowTitle(), "Veltrix Log Info Email Client " EMAILCLIENT_VERSION_TEXT);
}

TEST_F(MainWindowTest, TheViewKeepsTheNewest201LinesInTheirColours) {
    auto form = MakeForm();
    // Four colours in turn make a line that kept its text but took a neighbour's colour show up as
    // a failure.
    const TColor colours[] = {clBlack, clBlue, clRed, clGreen};
    for (int n = 0; n < 250; ++n)
        form->ShowStatus({"line " + std::to_string(n), colours[n % 4], true, false});
    const auto lines = ViewLines(*form);
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(form->LogLineCount(), 201);
    for (int n = 49; n < 250; ++n) {
        EXPECT_EQ(lines[n - 49].Text, QString("line %1").arg(n));
        EXPECT_EQ(lines[n - 49].Colour, ToQColor(colours[n % 4])) << n;
    }
}

TEST_F(MainWindowTest, TheCountdownReplacesAndRecoloursTheLastLine) {
    auto form = MakeForm();
    // On an empty view an overwrite shows nothing.
    form->ShowStatus({"Next Data will be transmitted in : 23:59:59", clBlack, false, false});
    // The third field of the status is false, which means replace the last line. With no line to
    // replace, neither the count nor the document may change.
    EXPECT_EQ(form->LogLineCount(), 0);
    EXPECT_TRUE(form->LogOutputRichEdit->document()->isEmpty());

    form->ShowStatus({"Data transmit has been forced !", clBlue, true, false});
    form->ShowStatus({"Next Data will be transmitted in : 23:59:58", clBlack, false, false});
    auto lines = ViewLines(*form);
    // Still one line: the countdown took the place of the blue line instead of joining it, and
    // brought its own colour.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, "Next Data will be transmitted in : 23:59:58");
    EXPECT_EQ(lines[0].Colour, ToQColor(clBlack));

    // The same text in another colour is recoloured, not skipped.
    form->ShowStatus({"Next Data will be transmitted in : 23:59:58", clRed, false, false});
    lines = ViewLines(*form);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Colour, ToQColor(clRed));

    // A line break or escape in a text stays inside its one line.
    form->ShowStatus({"first\r\nsecond\x1B\xE2\x80\xA8third", clGreen, true, false});
    ASSERT_EQ(form->LogLineCount(), 2);
    lines = ViewLines(*form);
    // Each offending character becomes one space. CR and LF give the two spaces after "first"; the
    // escape and the Unicode line separator (three bytes in UTF-8, one character) give the two
    // after "second". A real break here would make the next overwrite replace only part of the
    // entry.
    EXPECT_EQ(lines[1].Text, "first  second  third");
    form->ShowStatus({"countdown", clBlue, false, false});
    lines = ViewLines(*form);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].Text, "countdown");
    EXPECT_EQ(lines[1].Colour, ToQColor(clBlue));
}

TEST_F(MainWindowTest, FirstStartWithoutSettingsShowsTheWindowWithTheRedLine) {
    auto form = MakeForm();
    // The constructor leaves the window hidden. It comes up only later, while the event loop runs,
    // so the next check has to wait for it.
    EXPECT_FALSE(form->isVisible());
    ASSERT_TRUE(WaitFor([&] { return form->isVisible(); }));
    ASSERT_TRUE(WaitFor([&] { return form->LogLineCount() >= 3; }));
    EXPECT_TRUE(ViewHasLine(*form, kNeverSent, ToQColor(clRed)));
    const auto lines = ViewLines(*form);
    EXPECT_EQ(lines[0].Text, "Starting Email Data Control Thread....");
    EXPECT_EQ(lines[0].Colour, ToQColor(clBlue));
    EXPECT_EQ(form->Thread()->DiskSerial, "TEST-DISK");
}

TEST_F(MainWindowTest, AStoredTransmissionLeavesOnlyTheIconVisible) {
    // Times are counted in days, so 0.25 is six hours ago: a transmission is on record and the
    // next one is not due yet, which leaves the thread counting down.
    WriteSettings([](TSettings& s) { s.LastDataSend = platform::Now() - 0.25; });
    auto form = MakeForm();
    EXPECT_TRUE(form->TrayIconShown());
    ASSERT_TRUE(WaitFor([&] { return ViewHasLine(*form, kReady, ToQColor(clBlue)); }));
    // Countdown lines keep arriving; none of them shows the window.
    ASSERT_TRUE(WaitFor([&] {
        // The list cannot be empty here, because the wait before this one has already found the
        // ready line.
        const auto lines = ViewLines(*form);
        return lines.back().Text.startsWith("Next Data will be transmitted in : ");
    }));
    // A condition that never holds turns the wait into a plain pause of 200 ms, time enough for a
    // wrongly shown window to appear.
    WaitFor([] { return false; }, 200);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(ViewHasLine(*form, kNeverSent, ToQColor(clRed)));
}

TEST_F(MainWindowTest, AModalBoxServesTheThreadsLines) {
    auto form = MakeForm();
    QMessageBox box(QMessageBox::Information, "busy", "a modal box");
    bool shownWhileOpen = false;
    QTimer poll;
    // box.exec() blocks the test body, so the view is watched from a timer that fires inside the
    // box's own event loop. Seeing the line there proves that the thread's lines are served while
    // the box is open.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (ViewHasLine(*form, kNeverSent, ToQColor(clRed))) {
            shownWhileOpen = true;
            box.accept();
        }
    });
    poll.start(10);
    // Without this limit a line that never came would leave the test in exec() for good. Rejecting
    // after 10 seconds leaves shownWhileOpen false, and the test fails instead.
    QTimer::singleShot(10000, &box, [&] { box.reject(); });
    box.exec();
    EXPECT_TRUE(shownWhileOpen);
}

TEST_F(MainWindowTest, ForceTransmissionLetsTheThreadTransmit) {
    auto form = MakeForm();
    ASSERT_TRUE(WaitFor([&] { return ViewHasLine(*form, kNeverSent, ToQColor(clRed)); }));
    // With no earlier transmission the thread holds back its ready line. This makes sure that the
    // click below is what brings it.
    EXPECT_FALSE(ViewHasLine(*form, kReady, ToQColor(clBlue)));
    form->ForceTransmissionBitBtn->click();
    EXPECT_TRUE(WaitFor([&] { return ViewHasLine(*form, kReady, ToQColor(clBlue)); }));
}

TEST_F(MainWindowTest, SetUpOpensTheDialogModallyWhileLinesKeepArriving) {
    auto form = MakeForm();
    // The windows of the program, in its order.
    auto* setUp = new TEmailSetUpForm(form.get());
    new TFileFilterSetUpForm(form.get());
    new TSMTPRelayServerSetUpForm(form.get());
    form->SetSetUpForm(setUp);
    form->show();

    bool lineWhileOpen = false;
    // Prepares a dialog for the answerer: a timer owned by the dialog polls the view every 10 ms
    // and closes the dialog once the thread's line is there, or after about 1000 ticks, some 10
    // seconds, so that a missing line cannot hang the test.
    auto watchThenClose = [&](QWidget* dialog) {
        auto* poll = new QTimer(dialog);
        QObject::connect(poll, &QTimer::timeout,
                         [&form, &lineWhileOpen, poll, dialog, ticks = 0]() mutable {
                             // Assigned anew on each tick, so after a timeout it is still false
                             // and the check after the click reports it.
                             lineWhileOpen = ViewHasLine(*form, kNeverSent, ToQColor(clRed));
                             if (lineWhileOpen || ++ticks > 1000) {
                                 // Stopped before closing, since the save question runs while the
                                 // dialog is still closing and further ticks would ask for a
                                 // second reject.
                                 poll->stop();
                                 // Queued, so the close and its nested save question start from
                                 // the event loop and not from within this timer handler. The slot
                                 // is called by name because the dialog is known here only as a
                                 // QWidget.
                                 QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
                             }
                         });
        poll->start(10);
    };
    // Closing the set-up dialog asks whether to save: no.
    TModalAnswerer answerer({watchThenClose, TModalAnswerer::Click(QMessageBox::No)});
    // The click returns only when the modal dialog has closed, so the answerer must already be in
    // place.
    form->SetUpBitBtn->click();
    ASSERT_GE(answerer.ShownDialogs().size(), 1u);
    EXPECT_EQ(answerer.ShownDialogs()[0].Title, setUp->windowTitle());
    EXPECT_TRUE(lineWhileOpen);
    EXPECT_FALSE(setUp->isVisible());
}

TEST_F(MainWindowTest, EveryAnswerToTheCloseQuestionSavesTheSettings) {
    struct Case {
        QMessageBox::StandardButton Answer;
        bool Closed;
        bool Visible;
    };
    const Case cases[] = {
        {QMessageBox::Yes, true, false},
        {QMessageBox::No, false, false}, // back to the notification area
        {QMessageBox::Cancel, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Answer);
        // The fixture lives through all three cases, so the count from the previous answer has to
        // go.
        closedSignals = 0;
        auto form = MakeForm();
        form->show();
        ASSERT_TRUE(WaitFor([&] { return form->isVisible(); }));
        // Removed after start-up, so that the file found at the end can only come from the close
        // request, whatever the answer was.
        RemoveSettingsFile();
        TModalAnswerer answerer({TModalAnswerer::Click(c.Answer)});
        form->close();
        ASSERT_EQ(answerer.ShownDialogs().size(), 1u);
        const auto& question = answerer.ShownDialogs()[0];
        EXPECT_EQ(question.Title, "Close or minimize [MAIN]");
        EXPECT_EQ(question.Text, "Do you really want to close the application?\n"
                                 "Pres YES to close or NO to minimize to tray");
        EXPECT_EQ(question.Icon, QMessageBox::Question);
        // Only Yes emits Closed. No and Cancel both keep the program running and differ in whether
        // the window stays visible.
        EXPECT_EQ(closedSignals, c.Closed ? 1 : 0);
        EXPECT_EQ(form->isVisible(), c.Visible);
        EXPECT_TRUE(SettingsFileExists());
    }
}

TEST_F(MainWindowTest, ASettingsFileThatCannotBeWrittenIsReportedAndClosingGoesOn) {
    // A folder where the settings file should be: every save fails.
    std::filesystem::create_directories(dir.Path("emailClient.eIni"));
    auto form = MakeForm();
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->isVisible(); }));
    TModalAnswerer answerer(
        {TModalAnswerer::Click(QMessageBox::Yes), TModalAnswerer::Click(QMessageBox::Ok)});
    form->close();
    // The close question comes first, then the error box. The failed save does not stop the
    // closing: Closed is still emitted once.
    ASSERT_EQ(answerer.ShownDialogs().size(), 2u);
    const auto& error = answerer.ShownDialogs()[1];
    EXPECT_EQ(error.Title, "Error");
    EXPECT_TRUE(error.Text.startsWith("The settings could not be saved: "))
        << error.Text.toStdString();
    // The box's text also goes to the view as a red line, which is what remains when no box may be
    // shown.
    EXPECT_TRUE(ViewHasLine(*form, error.Text, ToQColor(clRed)));
    EXPECT_EQ(closedSignals, 1);

    // At the session's end nobody is asked; the line alone tells.
    closedSignals = 0;
    auto ending = MakeForm();
    // Given no answers, it serves only to record whether a dialog came up.
    TModalAnswerer none({});
    ending->QueryEndSession();
    EXPECT_TRUE(none.ShownDialogs().empty());
    EXPECT_EQ(closedSignals, 1);
    const auto lines = ViewLines(*ending);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().Text.startsWith("The settings could not be saved: "));
}

TEST_F(MainWindowTest, SessionEndClosesWithoutAskingAndSaves) {
    auto form = MakeForm();
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->isVisible(); }));
    RemoveSettingsFile();
    TModalAnswerer answerer({});
    form->QueryEndSession();
    // A short pause with the event loop running, so that a question shown late would still be
    // recorded.
    WaitFor([] { return false; }, 100);
    EXPECT_TRUE(answerer.ShownDialogs().empty());
    EXPECT_TRUE(form->WindowsEnding);
    EXPECT_EQ(closedSignals, 1);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(SettingsFileExists());
}

TEST_F(MainWindowTest, QuittingStopsTheThreadAndKeepsItsLastTransmission) {
    auto form = MakeForm();
    ASSERT_TRUE(WaitFor([&] { return ViewHasLine(*form, kNeverSent, ToQColor(clRed)); }));
    // A weak pointer, so that the test does not itself keep the thread alive and can see when the
    // last owner lets go.
    std::weak_ptr<TSendAllDataThread> thread = form->Thread();
    form->QueryEndSession();
    // A transmission finished after the close request still reaches the file.
    Settings.LastDataSend = 45000.5;
    // QueryEndSession has already saved, so the value set after it reaches the file only if
    // ShutDown saves once more.
    EXPECT_TRUE(form->ShutDown(3000));
    EXPECT_FALSE(form->TrayIconShown());
    EXPECT_EQ(TransmissionThread, nullptr);
    // The form holds the thread too. Only after it is gone can the weak pointer expire.
    form.reset();
    EXPECT_TRUE(WaitFor([&] { return thread.expired(); }));
    // Reads the file back, so the comparison is about what was saved.
    LoadSettings(dir.Path("emailClient.ini"));
    EXPECT_EQ(Settings.LastDataSend, 45000.5);
}

TEST_F(MainWindowTest, MinimisingHidesAndTheIconBringsTheWindowBack) {
    auto form = MakeForm();
    // The icon is looked up as a child of the form, so the test can emit its activated signal in
    // place of real clicks, which an offscreen run cannot deliver.
    auto* icon = form->findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->isVisible(); }));
    form->showMinimized();
    EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }));

    emit icon->activated(QSystemTrayIcon::Trigger); // left click
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());

    emit icon->activated(QSystemTrayIcon::DoubleClick); // nothing
    EXPECT_TRUE(form->isVisible());
    // On a visible window the right click hides it again, while the double click before it changed
    // nothing.
    emit icon->activated(QSystemTrayIcon::Context); // right click
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainWindowTest, WithoutANotificationAreaTheWindowStaysReachable) {
    auto form = MakeForm(false);
    // Checked without waiting: with no icon to call it back, the window has to be visible as soon
    // as it is built, even though the notice of a first run has not arrived.
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->TrayIconShown());
    EXPECT_TRUE(
        ViewHasLine(*form,
                    "This desktop has no notification area: the window stays open and minimises "
                    "to the taskbar.",
                    ToQColor(clRed)));
    // Minimising and "No" leave it in the taskbar instead of hiding it.
    form->showMinimized();
    // Hiding on minimise may come later than the call, so the test pauses before it checks that it
    // did not happen.
    WaitFor([] { return false; }, 50);
    // Qt counts a minimised window as visible. False here would mean that it was hidden and,
    // without an icon, out of reach.
    EXPECT_TRUE(form->isVisible());
    form->showNormal();
    TModalAnswerer answerer({TModalAnswerer::Click(QMessageBox::No)});
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
}

TEST_F(MainWindowTest, AStatusLineMovesTheFocusOffTheLogView) {
    auto form = MakeForm();
    form->show();
    form->activateWindow();
    // Qt reports keyboard focus only for widgets in the active window, so the window must be
    // active before hasFocus can turn true.
    ASSERT_TRUE(WaitFor([&] { return form->isActiveWindow(); }));
    form->LogOutputRichEdit->setFocus();
    ASSERT_TRUE(WaitFor([&] { return form->LogOutputRichEdit->hasFocus(); }));
    form->ShowStatus({"a line", clBlack, true, false});
    // The focus goes to the Set Up button, so the log view does not keep it while lines are being
    // added.
    EXPECT_TRUE(form->SetUpBitBtn->hasFocus());
}

} // namespace
