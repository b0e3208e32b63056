// Pictures of the three set-up dialogs for the user guide:
//   xvfb-run -a setup_screenshots docs/
// writes setup-dialog.png, setup-file-filters.png and setup-relay-server.png.
#include "setup/EmailSetUpForm.h"
#include "setup/FileFilterSetUpForm.h"
#include "setup/SMTPRelayServerSetUpForm.h"

#include "settings/Settings.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

namespace {

// main calls this before it constructs the forms, so the sample values are in the global Settings
// whether a form reads them on construction or when shown. Only memory is changed here.
void SampleSettings() {
    TSettings& s = Settings;
    s.SendingMethod = MachineAccount;
    s.ClientType = MultiMachineClient;
    s.CustomerName = "Example Print House";
    s.ContactName = "Mrs. Jane Doe";
    s.ContactPhone = "+00 01234 56789";
    s.ContactEmail = "jane.doe@example.com";
    s.Location = "Springfield/Country";
    s.RecipientActive = {true, false, false};
    s.RecipientEmail = {"prepress@example.com", "recipient@example.com", "recipient@example.com"};
    s.Lines[0] = {};
    s.Lines[0].Name = "CTP Line 1";
    s.Lines[0].Active = true;
    s.Lines[0].Serial = "4711";
    s.Lines[0].CTPType = "Tessic 8 with Autoloader";
    s.Lines[0].TeamviewerID = "123456789";
    s.Lines[0].UseSubFolders = true;
    s.Lines[0].Folders[0] = "C:\\Veltrix_GmbH\\Veltrix Tessic\\Logs";
    s.Lines[0].Folders[1] = "C:\\Veltrix_GmbH\\Veltrix Tessic\\ParamFiles";
    s.Lines[0].Folders[2] = "D:\\Workflow\\Reports";
    s.FileFilters = {{{1, "Text files", "*.txt"},
                      {1, "Log files", "*.log"},
                      {0, "INI files", "*.ini"},
                      {0, "HTML files", "*.html"},
                      {-1, "NOT ASSIGNED", ""},
                      {-1, "NOT ASSIGNED", ""}}};
    s.RelayServerName = "mail.customer.example";
    s.RelayAliasSender = "ctp-status@customer.example";
}

// The events are processed between show and grab so that the work queued by showing the window is
// done before its picture is taken. The outcome is printed for each file and also returned.
bool Save(QWidget* w, const QString& file) {
    w->show();
    QApplication::processEvents();
    // No format is named, so QPixmap picks it from the file name's suffix, here PNG.
    const bool ok = w->grab().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", file.toLocal8Bit().constData());
    w->hide();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Without an argument the pictures go to the current folder. QDir only joins the names and
    // creates nothing, so the folder must exist or the save fails.
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    SampleSettings();
    TEmailSetUpForm setUp;
    TFileFilterSetUpForm filters;
    TSMTPRelayServerSetUpForm relay;
    bool ok = Save(&setUp, out.filePath(QStringLiteral("setup-dialog.png")));
    // Save stands left of && so that it runs even after an earlier failure; one failed picture
    // still makes the exit code 1.
    ok = Save(&filters, out.filePath(QStringLiteral("setup-file-filters.png"))) && ok;
    ok = Save(&relay, out.filePath(QStringLiteral("setup-relay-server.png"))) && ok;
    return ok ? 0 : 1;
}
