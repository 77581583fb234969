// What a screen reader says when a device is found, lost or connected
// again: the words of its log line, once, through the window's notice.
#pragma once

#include <string>

#include "core/seams.h"
#include "ui/toolkit/announcement_notice.h"

namespace kx {

// The log pane as the core writes to it: every line goes on to the pane,
// and the lines of a device's passage are also announced.
class AnnouncingLog : public LogPane {
public:
    AnnouncingLog(LogPane& pane, QWidget& window);

    void Add(const std::string& text) override;
    void ReplaceLast(const std::string& text) override { pane_.ReplaceLast(text); }
    void RepaintNow() override { pane_.RepaintNow(); }

    AnnouncementNotice& Notice() { return *notice_; }

private:
    LogPane& pane_;
    AnnouncementNotice* notice_;  // owned by the window
};

}  // namespace kx
