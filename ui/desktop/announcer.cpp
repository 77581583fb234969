#include "ui/desktop/announcer.h"

#include "core/event_text.h"

namespace kx {

Announcer::Announcer(QWidget& window) : notice_(new AnnouncementNotice(window)) {}

void Announcer::Emit(const FinderEvent& event) {
    if (!IsDevicePassage(event.kind)) return;
    std::string text = EventLine(event);
    if (const std::string name = nameOf && event.slot != 0 ? nameOf(event.slot) : std::string();
        !name.empty())
        text = name + ", " + text;
    notice_->Announce(QString::fromStdString(text));
}

}  // namespace kx
