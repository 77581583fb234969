// What a screen reader says when a device is found, lost or connected
// again: the words of its log line, once, through the window's notice.
#pragma once

#include <functional>
#include <string>

#include "core/finder_events.h"
#include "ui/toolkit/announcement_notice.h"

namespace kx {

class Announcer : public FinderEventSink {
public:
    explicit Announcer(QWidget& window);

    void Emit(const FinderEvent& event) override;

    AnnouncementNotice& Notice() { return *notice_; }

    // The name the user gave the device in a slot, empty for none; a named
    // device's announcement begins with its name.
    std::function<std::string(unsigned slot)> nameOf;

private:
    AnnouncementNotice* notice_;  // owned by the window
};

}  // namespace kx
