// An unseen notification object for screen readers. Qt 6.4 has no
// announcement event, so the window holds this widget (no size, no focus),
// which shows again with each announcement as its name; screen readers speak
// a notification that comes to show (Orca does, as for a desktop
// notification).
#pragma once

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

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

}  // namespace kx
