#include "app/TrayClient.h"

#include "app/DataFolderLock.h"
#include "app/MailTransports.h"
#include "app/MainWindow.h"
#include "app/SessionEndFilter.h"
#include "platform/Console.h"
#include "platform/TerminationRequests.h"
#include "setup/EmailSetUpForm.h"
#include "setup/FileFilterSetUpForm.h"
#include "setup/SMTPRelayServerSetUpForm.h"
#include "setup/SetUpForms.h"

#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>

#include <cstdio>
#include <cstdlib>

namespace {

// How long quitting waits for the transmission thread. A thread still inside a
// transport after that is left behind and the process ends without it.
constexpr std::uint32_t kStopTimeoutMs = 3000;

QtMessageHandler QtDefaultHandler = nullptr;

// Qt ends the process with abort() when it finds no display to start on; the
// user gets the reason and a way out instead of a core dump.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
    if (type != QtFatalMsg) {
        if (QtDefaultHandler)
            QtDefaultHandler(type, context, message);
        return;
    }
    std::fprintf(stderr,
                 "emailClient: the window cannot start: %s\n"
                 "emailClient: without a display, use --transmit-now or --test-email ADDRESS\n",
                 message.toLocal8Bit().constData());
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace

int RunTrayClient(int& argc, char** argv, const std::string& dataFolder) {
    platform::ReleaseOwnConsole();
    QtDefaultHandler = qInstallMessageHandler(StartupMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(QtDefaultHandler);
    // The window lives in the notification area: hiding it ends nothing.
    app.setQuitOnLastWindowClosed(false);

    // The tray client keeps the schedule of its data folder for as long as it
    // runs. A command-line run that holds the folder ends by itself and is
    // waited for; a second tray client gives way to the first.
    platform::FileLock lock;
    const TLockOutcome locked =
        LockDataFolder(lock, dataFolder, TLockRole::TrayClient, TLockWait::WaitForHeadless,
                       [](const std::string& line) {
                           std::fprintf(stderr, "emailClient: %s\n", line.c_str());
                           std::fflush(stderr);
                       });
    if (locked.Result == TLockOutcome::Busy) {
        const std::string text = "emailClient is already running for the data folder " +
                                 dataFolder + ": " + locked.Holder +
                                 ". Its icon is in the notification area.";
        std::fprintf(stderr, "emailClient: %s\n", text.c_str());
        QMessageBox::information(nullptr, QStringLiteral("emailClient"),
                                 QString::fromStdString(text));
        return 1;
    }
    if (locked.Result == TLockOutcome::Refused) {
        std::fprintf(stderr, "emailClient: %s\n", locked.Error.c_str());
        QMessageBox::critical(
            nullptr, QStringLiteral("emailClient"),
            QString::fromStdString("emailClient cannot start: " + locked.Error + "."));
        return 1;
    }
    if (locked.Result == TLockOutcome::Unlockable)
        std::fprintf(stderr,
                     "emailClient: the data folder %s cannot be locked (%s); another copy of the "
                     "program is not kept out\n",
                     dataFolder.c_str(), locked.Error.c_str());

    TForm1Setup setup;
    setup.DataFolder = dataFolder;
    setup.MakeTransports = [](const std::string& folder, std::function<void()> serveEvents,
                              std::function<bool()> shuttingDown) {
        TMailTransportOptions options;
        options.DataFolder = folder;
        options.ServePendingEvents = std::move(serveEvents);
        options.ShuttingDown = std::move(shuttingDown);
        return MakeMailTransports(options);
    };

    // The four windows, in this order; each lives until the process ends.
    auto* form = new TForm1(setup);
    Form1 = form;
    app.setWindowIcon(form->windowIcon());
    auto* setUpForm = new TEmailSetUpForm(form);
    new TFileFilterSetUpForm(form);
    new TSMTPRelayServerSetUpForm(form);
    form->SetSetUpForm(setUpForm);
    // Windows tells a session's end only to native top-level windows, and a
    // window never shown has none unless its glass frame made one: made here
    // in any case, hidden, a log-off reaches the program while it sits in the
    // notification area alone.
    form->winId();

    QObject::connect(form, &TForm1::Closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    // The session ends: an open set-up dialog closes first, without asking or
    // storing; the window saves the settings and closes without asking.
    // A running transmission is stopped right here too: Windows ends the
    // process once its session-end messages are answered, and the stop must
    // have removed what it left half-written and saved the settings by then.
    const auto endSession = [] {
        if (EmailSetUpForm)
            EmailSetUpForm->QueryEndSession();
        if (Form1) {
            Form1->QueryEndSession();
            Form1->ShutDown(kStopTimeoutMs);
        }
    };
    QObject::connect(&app, &QGuiApplication::commitDataRequest, form,
                     [form](QSessionManager& manager) {
                         // Started again by the program's own autostart entry, not by the session.
                         manager.setRestartHint(QSessionManager::RestartNever);
                         form->QueryEndSession();
                     });
    TSessionEndFilter sessionEndFilter(endSession);
    app.installNativeEventFilter(&sessionEndFilter);
    platform::WatchTerminationRequests([endSession] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), endSession, Qt::QueuedConnection);
    });

    app.exec();

    // From here on a second request ends the process at once.
    platform::WatchTerminationRequests(nullptr);
    app.removeNativeEventFilter(&sessionEndFilter);
    if (!form->ShutDown(kStopTimeoutMs)) {
        std::fprintf(stderr, "emailClient: the transmission thread did not end in time\n");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    delete form;
    return 0;
}
