#include "ui/toolkit/announcement_notice.h"

#include "ui/toolkit/window_accessible.h"

namespace kx {

AnnouncementNotice::AnnouncementNotice(QWidget& window) : QWidget(&window) {
    InstallWindowAccessibility();
    setGeometry(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    spacing_.setSingleShot(true);
    spacing_.setInterval(kSpacingMs);
    connect(&spacing_, &QTimer::timeout, this, [this] {
        if (!waiting_.isEmpty()) Show(waiting_.takeFirst());
    });
}

void AnnouncementNotice::Announce(const QString& text) {
    if (!spacing_.isActive()) return Show(text);
    waiting_.append(text);
    if (waiting_.size() > kMostWaiting) waiting_.removeFirst();
}

void AnnouncementNotice::Show(const QString& text) {
    setAccessibleName(text);
    // Showing again is what tells the screen reader; the notice stays
    // showing, so a reader that asks for it finds it with its text.
    hide();
    show();
    spacing_.start();
}

}  // namespace kx
