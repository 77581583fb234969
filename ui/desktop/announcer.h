// What a screen reader says when a device is found, lost or connected
// again: the words of its log line, once, through the window's notice.
#pragma once

#include "core/finder_events.h"
#include "ui/toolkit/announcement_notice.h"

namespace kx {

class Announcer : public FinderEventSink {
public:
    explicit Announcer(QWidget& window);

    void Emit(const FinderEvent& event) override;

    AnnouncementNotice& Notice() { return *notice_; }

private:
    AnnouncementNotice* notice_;  // owned by the window
};

}  // namespace kx
