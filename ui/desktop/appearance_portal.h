// The desktop's appearance settings read from the settings portal
// (org.freedesktop.portal.Settings on the session bus, which
// xdg-desktop-portal serves from the desktop's own settings: GSettings
// under GNOME): once at start, asynchronously, so that a portal that is
// slow to start never holds the window, and again with every
// SettingChanged signal. Without a bus or a portal nothing is reported and
// the platform theme's palette stays, silently.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

#include "ui/desktop/desktop_appearance.h"

namespace kx {

class AppearancePortal : public QObject {
    Q_OBJECT

public:
    // `changed` gets the settings now and those of the first answer, after
    // the first answer and after every change of a setting that matters.
    using Changed =
        std::function<void(const DesktopAppearance& now, const DesktopAppearance& atStart)>;
    AppearancePortal(QDBusConnection bus, Changed changed);

    const DesktopAppearance& Now() const { return now_; }

    // Takes one setting into `appearance` as the portal gives it (the value
    // in as many variants as the portal wraps it in); true when it is one
    // of those that matter and changed.
    static bool TakeSetting(DesktopAppearance& appearance, const QString& space, const QString& key,
                            const QVariant& value);

private slots:
    void SettingChanged(const QDBusMessage& signal);

private:
    QDBusConnection bus_;
    Changed changed_;
    DesktopAppearance now_;
    DesktopAppearance atStart_;
    bool answered_ = false;
};

}  // namespace kx
