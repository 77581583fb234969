#include "ui/toolkit/log_face.h"

#include <QEvent>
#include <QTimer>

#include "ui/toolkit/window_fonts.h"

namespace kx {

namespace {

class LogFaceFollower : public QObject {
public:
    explicit LogFaceFollower(QWidget& pane) : QObject(&pane), pane_(pane) { Choose(); }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            // A move to another screen.
            case QEvent::ScreenChangeInternal:
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
            case QEvent::DevicePixelRatioChange:
#endif
                Choose();
                break;
            // Qt before 6.6 tells a widget nothing when its screen's own
            // scale changes (Wayland, a compositor's output scale), but the
            // next paint is at the new ratio: choose after that paint, not
            // in the middle of it.
            case QEvent::Paint:
                if (pane_.devicePixelRatioF() != chosenFor_)
                    QTimer::singleShot(0, this, [this] { Choose(); });
                break;
            default: break;
        }
        return false;
    }

private:
    void Choose() {
        const qreal ratio = pane_.devicePixelRatioF();
        if (ratio == chosenFor_) return;
        chosenFor_ = ratio;
        const QFont face = LogFont(ratio);
        if (pane_.font() != face) pane_.setFont(face);
    }

    QWidget& pane_;
    qreal chosenFor_ = 0;
};

}  // namespace

void FollowScreenScale(QWidget& pane, QWidget* viewport) {
    auto* follower = new LogFaceFollower(pane);
    pane.installEventFilter(follower);
    if (viewport != nullptr) viewport->installEventFilter(follower);
}

}  // namespace kx
