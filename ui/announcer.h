// What a screen reader says when a device is found, lost or connected
// again: the log line itself, once. Qt 6.4 has no announcement event, so the
// window holds a notification object, unseen (no size, no focus), that
// shows again with each line as its name; screen readers speak a
// notification that comes to show (Orca does, as for a desktop
// notification).
#pragma once

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <string>

#include "seams.h"

namespace kx {

class AnnouncementNotice : public QWidget {
public:
    // A screen reader that is handed a second notice before it has read the
    // first reads only the second (Orca does), so notices that come together
    // (two devices found at once) are shown one after another, this far apart.
    static constexpr int kSpacingMs = 300;
    // Beyond this many waiting (a device that comes and goes many times a
    // second), the oldest waiting notice is dropped.
    static constexpr int kMostWaiting = 10;

    explicit AnnouncementNotice(QWidget& window);
    void Announce(const QString& text);

private:
    void Show(const QString& text);

    QStringList waiting_;
    QTimer spacing_;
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
