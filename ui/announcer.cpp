#include "announcer.h"

#include "device_events.h"
#include "window_accessible.h"

namespace kx {

AnnouncementNotice::AnnouncementNotice(QWidget& window) : QWidget(&window) {
    InstallWindowAccessibility();
    setGeometry(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void AnnouncementNotice::Announce(const QString& text) {
    setAccessibleName(text);
    // Showing again is what tells the screen reader; the notice stays
    // showing, so a reader that asks for it finds it with its text.
    hide();
    show();
}

AnnouncingLog::AnnouncingLog(LogPane& pane, QWidget& window)
    : pane_(pane), notice_(new AnnouncementNotice(window)) {}

void AnnouncingLog::Add(const std::string& text) {
    pane_.Add(text);
    if (IsDeviceEventLine(text)) notice_->Announce(QString::fromStdString(text));
}

}  // namespace kx
