#include "ui/desktop/announcer.h"

#include "core/device_events.h"

namespace kx {

AnnouncingLog::AnnouncingLog(LogPane& pane, QWidget& window)
    : pane_(pane), notice_(new AnnouncementNotice(window)) {}

void AnnouncingLog::Add(const std::string& text) {
    pane_.Add(text);
    if (IsDeviceEventLine(text)) notice_->Announce(QString::fromStdString(text));
}

}  // namespace kx
