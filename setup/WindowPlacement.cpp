#include "setup/WindowPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

// How long after a showing the frame is watched: window managers decorate
// within a few hundred milliseconds.
constexpr int kPollMs = 50;
constexpr int kPolls = 40;

} // namespace

QSize FrameExtra(const QWidget* window) {
    return window->frameGeometry().size() - window->geometry().size();
}

TFramePlacement::TFramePlacement(QWidget* window, TTarget target, bool everyShowing)
    : QObject(window), window_(window), target_(std::move(target)), everyShowing_(everyShowing) {
    window_->installEventFilter(this);
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, [this] {
        Check();
        if (--pollsLeft_ <= 0)
            poll_.stop();
    });
}

void TFramePlacement::Apply() {
    applied_.reset();
    Check();
}

void TFramePlacement::Check() {
    if (!target_)
        return;
    const QSize extra = FrameExtra(window_);
    const QRect frame = target_(extra);
    // Once placed with the frame known now, the window is left alone unless
    // the frame changes or, while it is being watched after a showing, the
    // window manager has put it elsewhere.
    if (applied_ && *applied_ == extra && (pollsLeft_ <= 0 || window_->frameGeometry() == frame))
        return;
    applied_ = extra;
    // resize() sets the window without its frame, move() the frame's corner.
    window_->resize(frame.size() - extra);
    window_->move(frame.topLeft());
}

bool TFramePlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        switch (event->type()) {
        case QEvent::Show:
            if (everyShowing_)
                applied_.reset();
            Check();
            pollsLeft_ = kPolls;
            poll_.start();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // The user's own moves, after the watch, stay.
            if (window_->isVisible() && pollsLeft_ > 0)
                Check();
            break;
        case QEvent::Hide:
            poll_.stop();
            pollsLeft_ = 0;
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

QRect CentredFrame(const QRect& area, const QSize& size, const QSize& frameExtra) {
    const QSize frame = size + frameExtra;
    return QRect(QPoint(area.x() + (area.width() - frame.width()) / 2,
                        area.y() + (area.height() - frame.height()) / 2),
                 frame);
}

void CentreOnScreen(QWidget* dialog) {
    new TFramePlacement(
        dialog,
        [dialog](const QSize& frameExtra) {
            QScreen* screen = QGuiApplication::primaryScreen();
            const QRect area = screen ? screen->availableGeometry() : QRect();
            return CentredFrame(area, dialog->size(), frameExtra);
        },
        true);
}
