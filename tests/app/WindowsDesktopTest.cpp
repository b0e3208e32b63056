// The window's Windows-only pieces under the Windows platform plugin on a
// desktop (under Wine: inside Xvfb, run by scripts/windows-smoke.sh): the
// session's end as Windows announces it to the window, the glass frame, the
// notification area.
#include "GuiTestSupport.h"
#include "TempDir.h"

#include "app/MainWindow.h"
#include "app/SessionEndFilter.h"
#include "platform/GlassFrame.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <windows.h>

using guitest::TModalAnswerer;
using guitest::WaitFor;

namespace {

class DesktopTest {
protected:
    // In each test, not once per suite: a failure there would only skip them.
    static void StartApplication() {
        // Set here: Wine does not hand QT_* variables of the host to programs.
        if (!QCoreApplication::instance())
            qputenv("QT_QPA_PLATFORM", "windows");
        guitest::EnsureApplication();
        ASSERT_EQ(QGuiApplication::platformName().toStdString(), "windows");
    }

    // A window with a stored transmission: it stays hidden until shown.
    std::unique_ptr<TForm1> MakeForm(std::function<bool()> trayAvailable = {}) {
        LoadSettings(dir.Path("emailClient.ini"));
        Settings.LastDataSend = 45000.5;
        SaveSettings();
        TForm1Setup setup;
        setup.DataFolder = dir.Path();
        setup.TrayAvailable = std::move(trayAvailable);
        setup.DiskSerial = [] { return std::string("TEST-DISK"); };
        auto form = std::make_unique<TForm1>(setup);
        QObject::connect(form.get(), &TForm1::Closed, [this] { ++closedSignals; });
        return form;
    }

    test::TempDir dir;
    int closedSignals = 0;
};

struct TSessionCase {
    const char* Name;
    UINT Message;
    WPARAM Ending; // WM_ENDSESSION: 0 when another program refused
    bool Ends;
};

void PrintTo(const TSessionCase& c, std::ostream* os) { *os << c.Name; }

class SessionMessagesTest : public DesktopTest, public ::testing::TestWithParam<TSessionCase> {
protected:
    void SetUp() override { StartApplication(); }
};

// Each case runs in a process of its own: WM_ENDSESSION makes the toolkit
// announce the application's end.
TEST_P(SessionMessagesTest, TheWindowClosesWithoutAskingAndSavesExactlyWhenTheSessionEnds) {
    const TSessionCase& c = GetParam();
    auto form = MakeForm([] { return true; });
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->isVisible(); }));
    std::filesystem::remove(dir.Path("emailClient.eIni"));

    // As the program wires it: the filter sees the message before the toolkit.
    TForm1* target = form.get();
    TSessionEndFilter filter([target] { target->QueryEndSession(); });
    qApp->installNativeEventFilter(&filter);
    TModalAnswerer answerer({});
    const LRESULT answer =
        SendMessageW(reinterpret_cast<HWND>(form->winId()), c.Message, c.Ending, ENDSESSION_LOGOFF);
    qApp->removeNativeEventFilter(&filter);
    WaitFor([] { return false; }, 200);

    EXPECT_EQ(form->WindowsEnding, c.Ends);
    EXPECT_EQ(dir.Exists("emailClient.eIni"), c.Ends) << "the settings are saved right away";
    EXPECT_EQ(closedSignals, c.Ends ? 1 : 0);
    EXPECT_EQ(form->isVisible(), !c.Ends);
    EXPECT_TRUE(answerer.ShownDialogs().empty()) << "nobody is asked";
    if (c.Message == WM_QUERYENDSESSION) {
        EXPECT_NE(answer, 0) << "the window lets the session end";
    }
    EXPECT_TRUE(form->ShutDown(3000));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SessionMessagesTest,
    ::testing::Values(TSessionCase{"QueryEndSession", WM_QUERYENDSESSION, 0, true},
                      TSessionCase{"EndSessionWithoutAsking", WM_ENDSESSION, TRUE, true},
                      TSessionCase{"EndSessionCalledOff", WM_ENDSESSION, FALSE, false}),
    [](const ::testing::TestParamInfo<TSessionCase>& info) { return info.param.Name; });

class WindowsDesktopTest : public DesktopTest, public ::testing::Test {
protected:
    void SetUp() override { StartApplication(); }
};

// Wine 8 has no compositor: DwmIsCompositionEnabled says no, the frame is not
// extended and the margins stay window face. On a Windows desktop with
// composition the frame reaches into the margins.
TEST_F(WindowsDesktopTest, TheGlassFrameIsExtendedExactlyWhenTheDesktopComposes) {
    auto form = MakeForm([] { return true; });
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->isVisible(); }));
    const bool composes = platform::GlassFrameAvailable();
    RecordProperty("composition", composes ? "on" : "off");
    EXPECT_EQ(form->testAttribute(Qt::WA_TranslucentBackground), composes);
    EXPECT_EQ(platform::ExtendFrameIntoClientArea(static_cast<std::uintptr_t>(form->winId()),
                                                  TForm1::GlassLeft, TForm1::GlassRight,
                                                  TForm1::GlassTop, TForm1::GlassBottom),
              composes);
    EXPECT_FALSE(platform::ExtendFrameIntoClientArea(0, 1, 1, 1, 1));
    EXPECT_TRUE(form->ShutDown(3000));
}

TEST_F(WindowsDesktopTest, TheIconGoesIntoTheNotificationArea) {
    auto form = MakeForm(); // the toolkit tells whether there is a notification area
    EXPECT_TRUE(WaitFor([&] { return form->TrayIconShown(); }));
    EXPECT_FALSE(form->isVisible()) << "only the icon shows";
    EXPECT_TRUE(form->ShutDown(3000));
}

} // namespace
