#include "ui/desktop/announcer.h"

#include "core/event_text.h"

namespace kx {

Announcer::Announcer(QWidget& window) : notice_(new AnnouncementNotice(window)) {}

void Announcer::Emit(const FinderEvent& event) {
    if (IsDevicePassage(event.kind)) notice_->Announce(QString::fromStdString(EventLine(event)));
}

}  // namespace kx
