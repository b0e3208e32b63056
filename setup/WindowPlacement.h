#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <QTimer>

#include <functional>
#include <optional>

class QWidget;

// Keeps a window's whole frame where it belongs. Where that is depends on the
// frame's size, which the window manager tells only some time after the
// window is shown; so the place is applied at once with the frame known then,
// and again whenever the frame reported differs from the one last used (also
// polled for a while after each showing, since a new frame arrives without an
// event of its own). Moves and resizes by the user keep the frame as it is
// and are left alone.
//
// Lives as a child of the window, on the GUI thread.
class TFramePlacement : public QObject {
public:
    // Where the whole frame goes, given how much the frame adds to the
    // window's width and height.
    using TTarget = std::function<QRect(const QSize& frameExtra)>;

    // everyShowing: place again at every showing (dialogs), not only once.
    TFramePlacement(QWidget* window, TTarget target, bool everyShowing);

    // Places the window now with the frame known now.
    void Apply();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Check();

    QWidget* window_;
    TTarget target_;
    bool everyShowing_;
    std::optional<QSize> applied_;
    QTimer poll_;
    int pollsLeft_ = 0;
};

// How much the frame adds to the window's width and height. Only the sums are
// used: where the window sits inside its frame is the window manager's
// business (a frame-inclusive move), and Qt's view of it lags behind.
QSize FrameExtra(const QWidget* window);

// The frame of a window of size, with frameExtra around it, centred in area.
QRect CentredFrame(const QRect& area, const QSize& size, const QSize& frameExtra);

// Centres the dialog's frame on the primary screen's work area at every showing.
void CentreOnScreen(QWidget* dialog);
