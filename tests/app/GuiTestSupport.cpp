/*
 * Lets GUI tests run unattended: it sets up the application, pumps events while waiting, answers
 * modal dialogs and reads back the log view. TModalAnswerer works from a timer, because a modal
 * dialog blocks the test code that opened it while its own event loop still delivers timeouts. The
 * answerer must therefore exist before the dialog opens.
 */
#include "GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>


namespace guitest {

void EnsureApplication() {
    if (QCoreApplication::instance())
        return;
    // Has to happen before the QApplication is constructed, which is when the platform is chosen.
    // A value already set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    // Lives until the process ends, as a program's application does.
    static QApplication* app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
}

// Tests cond before the deadline, so a condition that already holds succeeds without any event
// being processed, even with a timeout of 0.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

TModalAnswerer::TModalAnswerer(std::vector<Handler> handlers)
    : handlers_(std::move(handlers)), timer_(std::make_unique<QTimer>()) {
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { Poll(); });
    timer_->start(10);
}

TModalAnswerer::~TModalAnswerer() {
    timer_->stop();
}

void TModalAnswerer::Poll() {
    QWidget* dialog = QApplication::activeModalWidget();
    // Boxes on the stack may reuse an address: the mark tells them apart.
    if (!dialog || !dialog->isVisible() || dialog->property("answeredByTest").toBool())
        return;
    // Marked before the handler runs, so a dialog still open at a later poll is not answered
    // twice.
    dialog->setProperty("answeredByTest", true);
    Shown shown;
    shown.Title = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        shown.Text = box->text();
        shown.Icon = box->icon();
    } else if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
        shown.Text = input->labelText();
        shown.Value = input->textValue();
    }
    // Recorded before the handler runs, since that normally closes the dialog.
    shown_.push_back(shown);
    if (next_ < handlers_.size()) {
        handlers_[next_++](dialog);
    } else {
        ++unexpected_;
        Cancel()(dialog);
    }
}

// A dialog without the requested button is rejected instead, so a wrong expectation does not leave
// the test stuck in it.
TModalAnswerer::Handler TModalAnswerer::Click(int standardButton) {
    return [standardButton](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (box && box->button(static_cast<QMessageBox::StandardButton>(standardButton)))
            box->button(static_cast<QMessageBox::StandardButton>(standardButton))->click();
        else if (auto* d = qobject_cast<QDialog*>(dialog))
            d->reject();
    };
}

TModalAnswerer::Handler TModalAnswerer::EnterText(const QString& s) {
    return [s](QWidget* dialog) {
        if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
            input->setTextValue(s);
            input->accept();
        } else if (auto* d = qobject_cast<QDialog*>(dialog)) {
            d->reject();
        }
    };
}

TModalAnswerer::Handler TModalAnswerer::Cancel() {
    return [](QWidget* dialog) {
        if (auto* d = qobject_cast<QDialog*>(dialog))
            d->reject();
        else
            dialog->close();
    };
}

std::vector<TViewLine> ViewLines(const TForm1& form) {
    std::vector<TViewLine> lines;
    // An empty text document still has one block, which would otherwise be reported as a line.
    if (form.LogLineCount() == 0)
        return lines;
    for (QTextBlock b = form.LogOutputRichEdit->document()->begin(); b.isValid(); b = b.next()) {
        // The colour of a line is that of its first fragment; the block's own format serves only
        // for lines without text.
        QColor colour = b.charFormat().foreground().color();
        if (b.begin() != b.end())
            colour = b.begin().fragment().charFormat().foreground().color();
        lines.push_back({b.text(), colour});
    }
    return lines;
}

bool ViewHasLine(const TForm1& form, const QString& text, const QColor& colour) {
    for (const TViewLine& line : ViewLines(form))
        if (line.Text == text && line.Colour == colour)
            return true;
    return false;
}

// Takes red from the lowest byte: 0xFF8000 gives red 0, green 128 and blue 255.
QColor ToQColor(TColor colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

} // namespace guitest
