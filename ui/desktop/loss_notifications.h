// "Notify when a device is lost": the user's choice, remembered in the
// finder's settings file, of being told on the desktop when a device stays
// lost for a grace time (1, 5 or 30 s), and when it comes back. The entries
// sit in the "Devices" menu.
#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/loss_alerts.h"
#include "ui/desktop/desktop_notifier.h"

namespace kx {

class LossNotifications : public QObject {
public:
    // `settingsPath`: an INI file.
    LossNotifications(QString settingsPath, QDBusConnection bus);

    // settings.ini in the ConfigFolder(); empty when there is no home.
    static QString DefaultSettingsPath();

    // The finder's events go here.
    FinderEventSink& Events() { return alerts_; }
    // At each refresh: what has become due is sent.
    void Poll(std::uint32_t now);
    // The clear command.
    void Forget();

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    std::uint32_t GraceMs() const { return alerts_.GraceMs(); }
    void SetGraceMs(std::uint32_t graceMs);

    // "Notify when a device is lost" and its "Notify after" choices.
    void AddEntries(QMenu& devicesMenu);

    // The name of a slot's device, shown beside its address; none when unset.
    std::function<std::string(unsigned slot)> nameOf;

private:
    void Save();

    QString settingsPath_;
    LossAlerts alerts_;
    DesktopNotifier notifier_;
    bool enabled_ = false;
};

}  // namespace kx
