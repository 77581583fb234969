// Notifications on the desktop's notification server
// (org.freedesktop.Notifications on the session bus): one per device, which
// a later notification of the same device replaces rather than stacks on.
// Calls never wait for the server. Without a server or a session bus, one
// line on standard error says so, once.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <array>
#include <optional>

#include "core/device_table.h"
#include "core/loss_alerts.h"

namespace kx {

class DesktopNotifier : public QObject {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    explicit DesktopNotifier(QDBusConnection bus);

    // Tells of the loss or return in a notification of the alert's slot.
    // `name` (may be empty) is shown beside the address.
    void Send(const LossAlert& alert, const QString& name = {});
    // A new device in a slot, or the clear command: the slots' notifications
    // are no longer theirs to replace.
    void Forget();

private:
    struct Slot {
        uint id = 0;                    // the server's, once it answered
        bool waiting = false;           // a call is on its way
        std::optional<LossAlert> next;  // sent once the call answers
        QString nextName;
    };
    void Call(const LossAlert& alert, const QString& name);
    void Complain(const QString& why);

    QDBusConnection bus_;
    std::array<Slot, kSlotCount> slots_{};
    unsigned generation_ = 0;  // answers to calls made before Forget are not kept
    bool complained_ = false;
};

}  // namespace kx
