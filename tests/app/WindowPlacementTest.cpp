// Where the windows land under a real window manager with a taskbar: the
// main window's whole frame in the work area's bottom-right corner, the
// set-up dialogs centred on the screen. Runs on Xvfb under icewm
// (run-under-wm.sh); the offscreen platform has no frames to check.
#include "GuiTestSupport.h"
#include "TempDir.h"

#include "app/MainWindow.h"
#include "app/StatusLog.h"
#include "setup/EmailSetUpForm.h"
#include "setup/FileFilterSetUpForm.h"
#include "setup/SMTPRelayServerSetUpForm.h"
#include "setup/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>

using guitest::WaitFor;

namespace {

class WindowPlacementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { guitest::EnsureApplication(); }

    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X display with a window manager (run-under-wm.sh)";
        screen = QGuiApplication::primaryScreen()->geometry();
        workArea = QGuiApplication::primaryScreen()->availableGeometry();
        // Without a taskbar the work area would be the screen, and a window
        // running under it could not be seen.
        ASSERT_NE(workArea, screen) << "the window manager reserves no room for its taskbar";
    }

    // The frame once the window manager has decorated the window and the
    // program has had its chance to react; the frame must then stay put.
    // frameKnown: false when Qt never learnt the frame (it happens now and
    // then for a tool window under icewm); the frame is then the window.
    static QRect SettledFrame(QWidget* window, bool* frameKnown = nullptr) {
        const bool known = WaitFor([&] { return FrameExtra(window) != QSize(0, 0); }, 5000);
        if (frameKnown)
            *frameKnown = known;
        else
            EXPECT_TRUE(known) << "the window manager never reported a frame";
        // Unchanged for most of a second: the window manager has answered
        // every request by then.
        QRect last = window->frameGeometry();
        auto since = std::chrono::steady_clock::now();
        WaitFor(
            [&] {
                const QRect now = window->frameGeometry();
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(800);
            },
            8000);
        return window->frameGeometry();
    }

    test::TempDir dir;
    QRect screen;
    QRect workArea;
};

TEST_F(WindowPlacementTest, TheMainWindowsWholeFrameSitsInTheWorkAreasBottomRightCorner) {
    SetLogFolder(dir.Path());
    TForm1Setup setup;
    setup.DataFolder = dir.Path();
    setup.TrayAvailable = [] { return true; };
    setup.DiskSerial = [] { return std::string("TEST-DISK"); };
    TForm1 form(setup);
    form.show();

    const QRect frame = SettledFrame(&form);
    EXPECT_TRUE(workArea.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " "
                                          << frame.width() << "x" << frame.height();
    EXPECT_EQ(frame.bottomRight(), workArea.bottomRight());
    EXPECT_EQ(frame.size(), QSize(workArea.width() / 2, workArea.height() / 3));
    EXPECT_NE(FrameExtra(&form), QSize(0, 0));

    // Hidden and shown again (the notification icon), it stays where it is.
    form.hide();
    form.show();
    EXPECT_EQ(SettledFrame(&form), frame);
    form.ShutDown(3000);
}

TEST_F(WindowPlacementTest, TheSetUpDialogsAreCentredOnTheScreenEveryTimeTheyOpen) {
    QWidget mainWindow;
    mainWindow.setGeometry(workArea.right() - 500, workArea.bottom() - 300, 400, 200);
    mainWindow.show();
    TEmailSetUpForm setUp(&mainWindow);
    TFileFilterSetUpForm filters(&mainWindow);
    TSMTPRelayServerSetUpForm relay(&mainWindow);
    for (QDialog* dialog : std::initializer_list<QDialog*>{&setUp, &filters, &relay}) {
        SCOPED_TRACE(dialog->objectName().toStdString());
        for (int showing = 0; showing < 2; ++showing) {
            dialog->show();
            bool frameKnown = false;
            const QRect frame = SettledFrame(dialog, &frameKnown);
            // Without the frame's size, centring is only as good as the
            // frame is small (a title bar of some 30 pixels).
            const int tolerance = frameKnown ? 1 : 16;
            EXPECT_TRUE(workArea.contains(frame));
            EXPECT_LE(std::abs(frame.center().x() - workArea.center().x()), tolerance);
            EXPECT_LE(std::abs(frame.center().y() - workArea.center().y()), tolerance)
                << "showing " << showing << ": frame " << frame.x() << "," << frame.y() << " "
                << frame.width() << "x" << frame.height() << ", window " << dialog->x() << ","
                << dialog->y() << " " << dialog->width() << "x" << dialog->height();
            // Moved away by the user, it opens centred again next time.
            dialog->move(workArea.topLeft());
            WaitFor([&] { return dialog->frameGeometry().topLeft() == workArea.topLeft(); }, 2000);
            dialog->hide();
        }
    }
}

TEST(CentredFrame, TheFrameNotTheWindowIsCentred) {
    // 700 x 433 with a 5-pixel border and a 20-pixel title in 1920 x 1054.
    EXPECT_EQ(CentredFrame({0, 0, 1920, 1054}, {700, 433}, {10, 25}), QRect(605, 298, 710, 458));
}

} // namespace
