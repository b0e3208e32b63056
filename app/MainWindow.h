#pragma once

#include "settings/Settings.h"
#include "transmission/StatusReport.h"
#include "transmission/TransportSet.h"

#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QDialog;
class QPushButton;
class QTextEdit;
class TFramePlacement;
class TMainThreadQueue;
class TSendAllDataThread;

// What the main window needs from its surroundings; the program passes the
// real things, tests their own.
struct TForm1Setup {
    // Folder of the settings and the attachments; ends in the path separator.
    // The log file's folder is the program's to set (SetLogFolder).
    std::string DataFolder;
    // Builds the transports of the transmission thread and the test e-mail on
    // the window's data folder (DataFolder above). serveEvents lets the
    // window's event loop run while a transport waits (it does nothing off the
    // main thread); shuttingDown is true once the program is ending.
    std::function<TTransportSet(const std::string& dataFolder, std::function<void()> serveEvents,
                                std::function<bool()> shuttingDown)>
        MakeTransports;
    // Whether the desktop has a notification area; empty: ask Qt.
    std::function<bool()> TrayAvailable;
    // The serial number of the disk that holds drive C:; empty: ask the system.
    std::function<std::string()> DiskSerial;
};

// The main window: the coloured log view, three commands and the notification
// icon. It owns the transmission thread and serves its status lines.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(TForm1Setup setup, QWidget* parent = nullptr);
    ~TForm1() override;

    // Puts the line into the log view (and the log file); main thread only.
    void ShowStatus(const StatusReport& Report);
    // The test mail of the single machine, or of each active line, to Address.
    void SendTestEmails(const std::string& Address);

    // Width half, height a third of the work area, in its bottom-right corner;
    // the whole frame is inside the work area once the window manager has
    // told its size.
    void PlaceInWorkArea(const QRect& workArea);
    // The set-up dialog that "Set Up" opens modally.
    void SetSetUpForm(QDialog* form) { setUpForm_ = form; }
    // The session ends (log-off, shutdown, a termination request): close
    // without asking; the settings are saved.
    void QueryEndSession();

    // After the event loop, or at once when the session ends: removes the
    // icon, stops the transmission thread within timeoutMs and saves the
    // settings once more. False when the thread is stuck (a hung file system):
    // the process must then end without running its static destructors. A
    // later call returns what the first one found.
    bool ShutDown(std::uint32_t timeoutMs);

    bool TrayIconShown() const;
    // The number of lines in the log view.
    int LogLineCount() const;
    std::shared_ptr<TSendAllDataThread> Thread() const { return thread_; }

    bool WindowsEnding = false;

    QPushButton* ForceTransmissionBitBtn = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* SetUpBitBtn = nullptr;
    QTextEdit* LogOutputRichEdit = nullptr;

    // Glass frame margins of the client area.
    static constexpr int GlassLeft = 50;
    static constexpr int GlassRight = 50;
    static constexpr int GlassTop = 0;
    static constexpr int GlassBottom = 25;

signals:
    // Closing was allowed: the program ends.
    void Closed();

public slots:
    void ForceTransmissionBitBtnClick();
    void BitBtn1Click();
    void SetUpBitBtnClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    void FormResize();
    void FormDestroy();
    void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    // Hides the window into the notification area, or minimises it when
    // there is none (hidden, it could not be reached again).
    void SendToTray();
    void ShowFromTray();
    void SaveSettingsReporting();
    void ReplaceLastLine(const QString& text, const QColor& colour);

    TForm1Setup setup_;
    std::shared_ptr<TMainThreadQueue> queue_;
    std::shared_ptr<TSendAllDataThread> thread_;
    std::shared_ptr<std::atomic<bool>> shuttingDown_;
    QSystemTrayIcon* trayIcon_ = nullptr;
    bool trayAvailable_ = false;
    bool glass_ = false;
    bool hasLines_ = false;
    bool testRunning_ = false;
    bool shutDown_ = false;
    bool threadEnded_ = true; // what the first ShutDown found
    // The whole frame's place in the work area's corner, kept there until
    // the window manager has told the frame's size.
    QRect placement_;
    TFramePlacement* placementKeeper_ = nullptr;
    double savedLastDataSend_ = 0; // as the settings file holds it
    TPendingRetries savedPendingRetries_; // likewise
    QDialog* setUpForm_ = nullptr;
};

// The main window of the running program; null in tests.
extern TForm1* Form1;
