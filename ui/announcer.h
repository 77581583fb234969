// What a screen reader says when a device is found, lost or connected
// again: the log line itself, once. Qt 6.4 has no announcement event, so the
// window holds a notification object, unseen (no size, no focus), that
// shows again with each line as its name; screen readers speak a
// notification that comes to show (Orca does, as for a desktop
// notification).
#pragma once

#include <QString>
#include <QWidget>
#include <string>

#include "seams.h"

namespace kx {

class AnnouncementNotice : public QWidget {
public:
    explicit AnnouncementNotice(QWidget& window);
    void Announce(const QString& text);
};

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
