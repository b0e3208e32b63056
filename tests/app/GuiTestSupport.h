#pragma once

// Helpers for the tests of the main window: one QApplication for the test
// program, waiting on the event loop, answering modal dialogs, and a main
// window on a data folder of its own.

#include "app/MainWindow.h"
#include "transmission/StatusReport.h"

#include <QColor>
#include <QRect>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace guitest {

// Creates the application on first use (offscreen when no platform is set).
void EnsureApplication();

// Runs the event loop until cond holds or timeoutMs passed; returns cond().
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

// Answers the modal dialogs that open while it lives, one handler each, in
// order; records what each showed. A dialog beyond the handlers is rejected
// and counted, so that an unexpected box cannot hang a test.
class TModalAnswerer {
public:
    using Handler = std::function<void(QWidget* dialog)>;
    explicit TModalAnswerer(std::vector<Handler> handlers);
    ~TModalAnswerer();

    struct Shown {
        QString Title;
        QString Text;  // a message box's text or an input dialog's label
        int Icon = 0;  // QMessageBox::Icon of a message box
        QString Value; // an input dialog's text when it opened
    };
    const std::vector<Shown>& ShownDialogs() const { return shown_; }
    int Unexpected() const { return unexpected_; }

    // Handlers for the usual answers.
    static Handler Click(int standardButton);   // a QMessageBox button
    static Handler EnterText(const QString& s); // a QInputDialog, OK
    static Handler Cancel();                    // any dialog

private:
    void Poll();
    std::vector<Handler> handlers_;
    std::size_t next_ = 0;
    std::vector<Shown> shown_;
    int unexpected_ = 0;
    std::unique_ptr<QTimer> timer_;
};

// One line of the log view as shown.
struct TViewLine {
    QString Text;
    QColor Colour;
};
std::vector<TViewLine> ViewLines(const TForm1& form);
bool ViewHasLine(const TForm1& form, const QString& text, const QColor& colour);

QColor ToQColor(TColor colour);

} // namespace guitest

// Readable rectangles in test failures.
#include <ostream>
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height() << ")";
}
