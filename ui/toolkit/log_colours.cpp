#include "ui/toolkit/log_colours.h"

#include <QEvent>

namespace kx {

namespace {

void TakeWindowColours(QWidget& pane) {
    const QPalette window = pane.window()->palette();
    QPalette own = pane.palette();
    own.setColor(QPalette::Base, window.color(QPalette::Light));
    own.setColor(QPalette::Text, window.color(QPalette::WindowText));
    if (own != pane.palette()) pane.setPalette(own);
}

class WindowColoursFollower : public QObject {
public:
    explicit WindowColoursFollower(QWidget& pane) : QObject(&pane), pane_(pane) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // Setting the pane's own colours sends another change, which then
        // finds nothing to do.
        if (event->type() == QEvent::PaletteChange) TakeWindowColours(pane_);
        return false;
    }

private:
    QWidget& pane_;
};

}  // namespace

void FollowWindowColours(QWidget& pane) {
    TakeWindowColours(pane);
    pane.installEventFilter(new WindowColoursFollower(pane));
}

}  // namespace kx
