// Takes the README's picture of the main window: the real window, its thread
// and the machine-account transport, on a transmission to a mail server on
// the loopback address, in a folder of its own.
//   app_window_screenshot OUTPUT.png SMTP_PORT
#include "app/MailTransports.h"
#include "app/MainWindow.h"
#include "app/StatusLog.h"
#include "platform/Clock.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QPixmap>
#include <QTextEdit>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The condition is tried before the clock, so one that already holds gives true even with a
// timeout of 0. Handling events between tries is what lets the window's timers and queued signals
// change the condition.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png SMTP_PORT\n", argv[0]);
        return 2;
    }
    const std::string output = argv[1];
    const int port = std::atoi(argv[2]);
    QApplication app(argc, argv);

    // mkdtemp replaces the six X in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "emailclient-shot-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path root = pattern;
    // The slash at the end matters: file names are appended directly, as in data +
    // "emailClient.ini".
    const std::string data = (root / "data").string() + "/";
    const fs::path machine = root / "CTP" / "Logs";
    fs::create_directories(data);
    fs::create_directories(machine);
    for (const char* name : {"exposer.log", "plates.log", "service.txt"})
        std::ofstream(machine / name) << "sample machine log\r\n";

    // The sample values go in after the load and are saved before the window is constructed.
    LoadSettings(data + "emailClient.ini");
    Settings.CustomerName = "Print Shop";
    Settings.Location = "Springfield";
    Settings.SingleMachine.Name = "CTP 1";
    Settings.SingleMachine.Folders[0] = machine.string();
    Settings.RecipientActive = {true, true, true};
    Settings.RecipientEmail[0] = "service@example.com";
    Settings.RecipientEmail[1] = "plant-manager@example.org";
    // A typing error, for a red line.
    Settings.RecipientEmail[2] = "office@@example.org";
    Settings.SendingMethod = MachineAccount;
    Settings.MachineAccountCFG = {"127.0.0.1", port, "", "", "off"};
    Settings.LastDataSend = platform::Now() - 2;
    SaveSettings();

    SetLogFolder(data);
    TForm1Setup setup;
    setup.DataFolder = data;
    // A fixed answer keeps the picture independent of whether the desktop has a notification area.
    setup.TrayAvailable = [] { return true; };
    setup.MakeTransports = [](const std::string& folder, std::function<void()> serveEvents,
                              std::function<bool()> shuttingDown) {
        return MakeMailTransports({folder, serveEvents, shuttingDown});
    };
    int result = 1;
    {
        // The inner block destroys the window before remove_all deletes the folder it works in.
        TForm1 form(setup);
        form.show();
        // Both must hold: the success message is somewhere in the log, and the text after the last
        // line break is the countdown. A countdown followed by another line does not count yet.
        const bool ready = WaitFor(
            [&] {
                const QString text = form.LogOutputRichEdit->toPlainText();
                return text.contains("Successfully send Data to") &&
                       text.section('\n', -1).startsWith("Next Data will be transmitted in");
            },
            30000);
        // This condition never holds, so the call simply handles events for another 1.5 seconds.
        WaitFor([] { return false; }, 1500);
        // Without a finished transmission nothing is grabbed or written, and the exit code stays
        // 1.
        if (ready && form.grab().save(QString::fromStdString(output)))
            result = 0;
        else
            std::fprintf(stderr, "no transmission to show, or %s could not be written\n",
                         output.c_str());
    }
    fs::remove_all(root);
    return result;
}
