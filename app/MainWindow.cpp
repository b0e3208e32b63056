#include "app/MainWindow.h"

#include "app/StatusLog.h"
#include "platform/GlassFrame.h"
#include "platform/Paths.h"
#include "settings/Identity.h"
#include "settings/Placeholders.h"
#include "settings/Settings.h"
#include "setup/DialogSupport.h"
#include "setup/WindowPlacement.h"
#include "transmission/MainThreadQueue.h"
#include "transmission/SendAllDataThread.h"
#include "transmission/TestEmail.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>

TForm1* Form1 = nullptr;

namespace {

constexpr char kBaseCaption[] = "Veltrix Log Info Email Client";
// The view is capped before a line is added, so it holds one more at most.
constexpr int kMaxLogLines = 200;

QColor ToQColor(TColor colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

// One status line is one line of the view, whatever its text holds.
QString ViewText(const std::string& text) {
    return QString::fromStdString(StatusLineText(text));
}

// The failure text pairs LF with CR as the Windows message box shows them;
// a Qt box breaks the line at LF alone.
QString BoxText(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.remove(QLatin1Char('\r'));
    return s;
}

// The application's title as the platform makes it when none is set: the
// executable's name up to its first point, all letters after the first in
// lower case.
QString ApplicationTitle() {
    std::string name = platform::Utf8(platform::FsPath(platform::ExecutablePath()).filename());
    name = name.substr(0, name.find('.'));
    QString title = QString::fromStdString(name);
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

// An envelope with an arrow leaving it: the program's icon.
QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size / 32.0;
        const QRectF body(2 * s, 9 * s, 24 * s, 17 * s);
        p.setPen(QPen(QColor(0x20, 0x40, 0x80), std::max<qreal>(1.0, 1.5 * s)));
        p.setBrush(QColor(0xF4, 0xF6, 0xFA));
        p.drawRoundedRect(body, 2 * s, 2 * s);
        QPainterPath flap;
        flap.moveTo(body.topLeft());
        flap.lineTo(body.center().x(), body.top() + 9 * s);
        flap.lineTo(body.topRight());
        p.setBrush(Qt::NoBrush);
        p.drawPath(flap);
        QPainterPath arrow;
        arrow.moveTo(20 * s, 2 * s);
        arrow.lineTo(31 * s, 9 * s);
        arrow.lineTo(20 * s, 16 * s);
        arrow.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x10, 0x90, 0x30));
        p.drawPath(arrow);
        p.drawRect(QRectF(12 * s, 7 * s, 9 * s, 4 * s));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption,
                        QStyle::StandardPixmap picture) {
    auto* button = new QPushButton(parent->style()->standardIcon(picture),
                                   QString::fromLatin1(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

} // namespace

TForm1::TForm1(TForm1Setup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)),
      shuttingDown_(std::make_shared<std::atomic<bool>>(false)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(kBaseCaption));
    setWindowIcon(AppIcon());
    setFont(QFont(QStringLiteral("Tahoma"), 8));

    // The glass needs a window whose margins are not painted over; that has
    // to be decided before the native window exists.
    glass_ = platform::GlassFrameAvailable();
    if (glass_) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_NoSystemBackground, false);
        glass_ = platform::ExtendFrameIntoClientArea(static_cast<std::uintptr_t>(winId()),
                                                     GlassLeft, GlassRight, GlassTop, GlassBottom);
    }

    ForceTransmissionBitBtn = MakeButton(this, "ForceTransmissionBitBtn", "Force Transmission",
                                         QStyle::SP_MediaSeekForward);
    BitBtn1 = MakeButton(this, "BitBtn1", "Test Email", QStyle::SP_DialogApplyButton);
    SetUpBitBtn = MakeButton(this, "SetUpBitBtn", "Set Up", QStyle::SP_FileDialogDetailedView);
    const int buttonHeight = ForceTransmissionBitBtn->sizeHint().height() + 6;
    for (QPushButton* button : {ForceTransmissionBitBtn, BitBtn1, SetUpBitBtn})
        button->resize(button->width(), buttonHeight);

    LogOutputRichEdit = new QTextEdit(this);
    LogOutputRichEdit->setObjectName(QStringLiteral("LogOutputRichEdit"));
    LogOutputRichEdit->setReadOnly(true);
    LogOutputRichEdit->setAcceptRichText(false);
    LogOutputRichEdit->setLineWrapMode(QTextEdit::NoWrap);
    LogOutputRichEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    LogOutputRichEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Every line would otherwise stay in the undo history for ever.
    LogOutputRichEdit->setUndoRedoEnabled(false);

    connect(ForceTransmissionBitBtn, &QPushButton::clicked, this,
            &TForm1::ForceTransmissionBitBtnClick);
    connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(SetUpBitBtn, &QPushButton::clicked, this, &TForm1::SetUpBitBtnClick);

    FormCreate();
}

TForm1::~TForm1() {
    ShutDown(3000);
    SetSettingsNoticeSink({});
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::FormCreate() {
    SetSettingsNoticeSink([this](const std::string& line) {
        ShowStatus({line, clRed, true, true});
    });
    std::string settingsError;
    try {
        LoadSettings(SettingsFileIn(setup_.DataFolder));
    } catch (const std::exception& e) {
        settingsError = e.what();
    }
    savedLastDataSend_ = GetLastDataSend();
    savedPendingRetries_ = GetPendingRetries();

    // The thread's "run on the main thread and wait" is a queued call into
    // this thread's event loop, so modal dialogs and boxes serve it too.
    auto weakQueue = std::make_shared<std::weak_ptr<TMainThreadQueue>>();
    queue_ = std::make_shared<TMainThreadQueue>([weakQueue] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weakQueue] {
                if (auto queue = weakQueue->lock())
                    queue->ServePending();
            },
            Qt::QueuedConnection);
    });
    *weakQueue = queue_;
    std::weak_ptr<TMainThreadQueue> invokeQueue = queue_;
    TMainThreadInvoker invoker = [invokeQueue](const std::function<void()>& fn) {
        auto queue = invokeQueue.lock();
        return queue && queue->Invoke(fn);
    };

    auto serveEvents = [] {
        // Transports also run on the transmission thread, which has no loop.
        if (QCoreApplication::instance() &&
            QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents();
    };
    auto shuttingDown = [flag = shuttingDown_] { return flag->load(); };
    TTransportSet transports;
    if (setup_.MakeTransports)
        transports = setup_.MakeTransports(setup_.DataFolder, serveEvents, shuttingDown);

    thread_ =
        std::make_shared<TSendAllDataThread>(std::move(transports), invoker, setup_.DataFolder);
    TransmissionThread = thread_;
    thread_->DiskSerial = setup_.DiskSerial ? setup_.DiskSerial() : GetDiskSerialNumber('C');
    thread_->SetStatusCallback([this](const StatusReport& report) { ShowStatus(report); });
    // Started only now, so that its first line finds the callback in place.
    thread_->Start();

    if (QScreen* screen = QGuiApplication::primaryScreen())
        PlaceInWorkArea(screen->availableGeometry());

    trayAvailable_ =
        setup_.TrayAvailable ? setup_.TrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    trayIcon_ = new QSystemTrayIcon(AppIcon(), this);
    trayIcon_->setToolTip(ApplicationTitle());
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &TForm1::TrayIconActivated);
    if (trayAvailable_)
        trayIcon_->show();

    std::string versionError;
    try {
        setWindowTitle(QString::fromStdString(std::string(kBaseCaption) + " " + GetAppVersion()));
    } catch (const std::exception& e) {
        versionError = e.what();
    }
    WindowsEnding = false;

    if (!settingsError.empty())
        ShowStatus({"The settings could not be read: " + settingsError, clRed, true, true});
    if (!versionError.empty())
        ShowStatus({"The program version could not be read: " + versionError, clRed, true, true});
    if (!trayAvailable_) {
        // Hidden, the window could not be reached at all.
        ShowStatus({"This desktop has no notification area: the window stays open and minimises to "
                    "the taskbar.",
                    clRed, true, true});
        show();
    }
}

void TForm1::PlaceInWorkArea(const QRect& workArea) {
    const int w = workArea.width() / 2;
    const int h = workArea.height() / 3;
    // The corner of the work area itself, also where it does not start at the
    // screen's top-left corner (a taskbar on the left or at the top).
    placement_ =
        QRect(workArea.x() + workArea.width() - w, workArea.y() + workArea.height() - h, w, h);
    if (!placementKeeper_)
        placementKeeper_ = new TFramePlacement(
            this, [this](const QSize&) { return placement_; }, false);
    placementKeeper_->Apply();
    // A hidden window gets its resize event only when shown.
    FormResize();
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FormResize();
}

void TForm1::FormResize() {
    const int h = ForceTransmissionBitBtn->height();
    LogOutputRichEdit->setGeometry(GlassLeft, GlassTop + h,
                                   std::max(0, width() - GlassLeft - GlassRight),
                                   std::max(0, height() - GlassTop - GlassBottom - h));
    const int w = LogOutputRichEdit->width() / 3;
    ForceTransmissionBitBtn->setGeometry(GlassLeft, GlassTop, w, h);
    BitBtn1->setGeometry(GlassLeft + w, GlassTop, w, h);
    SetUpBitBtn->setGeometry(GlassLeft + 2 * w, GlassTop, w, h);
    if (isMinimized())
        SendToTray();
}

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && trayAvailable_) {
        // Hiding from inside the state change confuses some window managers.
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                SendToTray();
        });
    }
}

void TForm1::paintEvent(QPaintEvent* event) {
    if (!testAttribute(Qt::WA_TranslucentBackground)) {
        QWidget::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    const QRect face =
        glass_ ? rect().adjusted(GlassLeft, GlassTop, -GlassRight, -GlassBottom) : rect();
    p.fillRect(rect(), Qt::transparent);
    p.fillRect(face, palette().window());
}

void TForm1::SendToTray() {
    if (trayAvailable_)
        hide();
    else if (!isMinimized())
        showMinimized();
}

void TForm1::ShowFromTray() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TForm1::TrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        ShowFromTray();
        break;
    case QSystemTrayIcon::Context:
        SendToTray();
        break;
    default:
        break;
    }
}

bool TForm1::TrayIconShown() const {
    return trayIcon_ && trayIcon_->isVisible();
}

int TForm1::LogLineCount() const {
    return hasLines_ ? LogOutputRichEdit->document()->blockCount() : 0;
}

void TForm1::ShowStatus(const StatusReport& Report) {
    QTextDocument* document = LogOutputRichEdit->document();
    while (LogLineCount() > kMaxLogLines) {
        QTextCursor first(document);
        first.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        first.removeSelectedText();
    }

    const QString text = ViewText(Report.Text);
    const QColor colour = ToQColor(Report.Color);
    if (Report.NewLine) {
        QTextCharFormat format;
        format.setForeground(colour);
        QTextCursor end(document);
        end.movePosition(QTextCursor::End);
        if (hasLines_)
            end.insertBlock(QTextBlockFormat(), format);
        end.insertText(text, format);
        hasLines_ = true;
        // The caret follows the newest line, and the view with it; the view
        // stays at the lines' beginning.
        LogOutputRichEdit->setTextCursor(end);
        LogOutputRichEdit->horizontalScrollBar()->setValue(0);
    } else if (hasLines_) {
        ReplaceLastLine(text, colour);
    }

    if (Report.ToLogFile)
        WriteToLogFile(Report.Text);

    if (LogOutputRichEdit->hasFocus())
        SetUpBitBtn->setFocus();

    if (!isVisible() && !shuttingDown_->load() && thread_ && thread_->ShowWindowRequested)
        ShowFromTray();
}

void TForm1::ReplaceLastLine(const QString& text, const QColor& colour) {
    const QTextBlock last = LogOutputRichEdit->document()->lastBlock();
    // The countdown comes 40 times a second but changes once a second: the
    // same text in the same colour needs no work at all.
    if (last.text() == text) {
        const QTextBlock::iterator it = last.begin();
        const QColor shown = it.atEnd() ? last.charFormat().foreground().color()
                                        : it.fragment().charFormat().foreground().color();
        bool oneColour = true;
        for (QTextBlock::iterator f = last.begin(); !f.atEnd(); ++f)
            oneColour = oneColour && f.fragment().charFormat().foreground().color() == shown;
        if (oneColour && shown == colour)
            return;
    }
    QTextCharFormat format;
    format.setForeground(colour);
    QTextCursor line(last);
    line.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    line.insertText(text, format);
    // Replaced text that holds line breaks ends in another block.
    line.movePosition(QTextCursor::StartOfBlock);
    line.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    line.mergeCharFormat(format);
}

void TForm1::ForceTransmissionBitBtnClick() {
    if (thread_)
        thread_->ForceRequested = true;
}

void TForm1::SetUpBitBtnClick() {
    // A test e-mail that lets the event loop run must not see the settings
    // change under it.
    if (testRunning_ || !setUpForm_)
        return;
    setUpForm_->exec();
}

void TForm1::BitBtn1Click() {
    if (testRunning_)
        return;
    bool ok = false;
    const QString answer = QInputDialog::getText(
        this, QStringLiteral("Enter recipient"), QStringLiteral("Email Address:"),
        QLineEdit::Normal, QString::fromLatin1(PlaceholderAddress), &ok);
    if (shuttingDown_->load())
        return;
    // Cancel gives the initial text back.
    const std::string address = ok ? answer.toStdString() : std::string(PlaceholderAddress);
    if (address == PlaceholderAddress) {
        QMessageBox box(QMessageBox::NoIcon, MessageCaption(),
                        QString::fromStdString(address + "is not a valid email address!"),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    ShowStatus({"Testing Email Set Up -- sending test emails", clBlue, true, true});
    SendTestEmails(address);
    ShowStatus({"Testing Email Set Up -- Done", clBlue, true, true});
}

void TForm1::SendTestEmails(const std::string& Address) {
    if (!thread_ || testRunning_)
        return;
    testRunning_ = true;
    auto onFailure = [this](const std::string& message) {
        // The program is ending: nobody is left to answer a box.
        if (shuttingDown_->load())
            return;
        QApplication::beep();
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), BoxText(message),
                        QMessageBox::Ok, this);
        box.exec();
    };
    try {
        ::SendTestEmails(*thread_, Address, onFailure);
    } catch (const std::exception& e) {
        // Building a line's mail failed before any transport was asked.
        onFailure(TestEmailFailureText(e.what()));
    }
    testRunning_ = false;
}

void TForm1::SaveSettingsReporting() {
    try {
        const double lastDataSend = GetLastDataSend();
        TPendingRetries pending = GetPendingRetries();
        SaveSettings();
        savedLastDataSend_ = lastDataSend;
        savedPendingRetries_ = std::move(pending);
    } catch (const std::exception& e) {
        const std::string text = std::string("The settings could not be saved: ") + e.what();
        ShowStatus({text, clRed, true, true});
        if (!WindowsEnding && !shuttingDown_->load())
            QMessageBox::critical(this, QStringLiteral("Error"), QString::fromStdString(text));
    }
}

bool TForm1::FormCloseQuery() {
    if (WindowsEnding) {
        SaveSettingsReporting();
        return true;
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("Close or minimize [MAIN]"),
                    QStringLiteral("Do you really want to close the application?\n"
                                   "Pres YES to close or NO to minimize to tray"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    const int answer = box.exec();
    // The session ended while the question was open; it has saved already.
    if (shuttingDown_->load())
        return true;
    bool allow = false;
    if (answer == QMessageBox::Yes)
        allow = true;
    else if (answer == QMessageBox::No)
        SendToTray();
    SaveSettingsReporting();
    return allow;
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!shuttingDown_->load() && !FormCloseQuery()) {
        event->ignore();
        return;
    }
    const bool first = !shuttingDown_->exchange(true);
    event->accept();
    if (first)
        emit Closed();
}

void TForm1::QueryEndSession() {
    WindowsEnding = true;
    if (shuttingDown_->load())
        return;
    FormCloseQuery();
    shuttingDown_->store(true);
    hide();
    emit Closed();
}

void TForm1::FormDestroy() {
    if (trayIcon_)
        trayIcon_->hide();
}

bool TForm1::ShutDown(std::uint32_t timeoutMs) {
    if (shutDown_)
        return threadEnded_;
    shutDown_ = true;
    shuttingDown_->store(true);
    FormDestroy();
    if (!thread_)
        return true;
    // This loop shows no more lines; the last ones, the stop of a transmission
    // among them, still go to the log file, written on the thread itself.
    thread_->SetClosingStatusCallback([](const StatusReport& report) {
        if (report.ToLogFile)
            WriteToLogFile(report.Text);
    });
    // A thread waiting for this loop is let go before it is asked to stop.
    queue_->Close();
    const bool stopped = thread_->Stop(timeoutMs);
    threadEnded_ = stopped;
    if (TransmissionThread == thread_)
        TransmissionThread.reset();
    // A transmission or retry that ended after the close request moved
    // LastDataSend or the pending retries.
    if (stopped && (GetLastDataSend() != savedLastDataSend_ ||
                    !(GetPendingRetries() == savedPendingRetries_))) {
        try {
            SaveSettings();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "emailClient: the settings could not be saved: %s\n", e.what());
        }
    }
    return stopped;
}
