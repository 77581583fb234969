#include "ui/desktop/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <cstdio>

namespace kx {

namespace {

const QString kAppName = QStringLiteral("KX7300.NET quick finder");

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus) : bus_(std::move(bus)) {}

void DesktopNotifier::Send(const LossAlert& alert, const QString& name) {
    Slot& slot = slots_.at(alert.slot - 1);
    if (slot.waiting) {
        // Until the server has said which notification is the device's, a
        // second one would stack beside it.
        slot.next = alert;
        slot.nextName = name;
        return;
    }
    Call(alert, name);
}

void DesktopNotifier::Forget() {
    slots_ = {};
    ++generation_;
}

void DesktopNotifier::Call(const LossAlert& alert, const QString& name) {
    if (!bus_.isConnected()) {
        Complain(QStringLiteral("there is no session bus"));
        return;
    }
    const bool lost = alert.kind == LossAlert::Kind::Lost;
    const QString address = QString::fromStdString(alert.address);
    const QString device = name.isEmpty() ? address : name + QStringLiteral(" (") + address + ')';
    QVariantMap hints;
    hints.insert(QStringLiteral("category"),
                 lost ? QStringLiteral("device.removed") : QStringLiteral("device.added"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral(KX_APPLICATION_ID));
    hints.insert(QStringLiteral("suppress-sound"), true);
    // The body is markup to servers that read markup: the log line is not.
    QString body = QString::fromStdString(alert.line).toHtmlEscaped();

    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    Slot& slot = slots_.at(alert.slot - 1);
    call << kAppName << slot.id << QStringLiteral(KX_APPLICATION_ID)
         << (lost ? QStringLiteral("Device lost: ") : QStringLiteral("Device back: ")) + device
         << body << QStringList() << hints << -1;
    slot.waiting = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const unsigned slotNumber = alert.slot;
    const unsigned generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, slotNumber, generation] {
                watcher->deleteLater();
                if (generation != generation_) return;
                Slot& answered = slots_.at(slotNumber - 1);
                answered.waiting = false;
                const QDBusPendingReply<uint> reply = *watcher;
                if (reply.isError())
                    Complain(reply.error().message());
                else
                    answered.id = reply.value();
                if (answered.next) {
                    const LossAlert next = *answered.next;
                    answered.next.reset();
                    Call(next, answered.nextName);
                }
            });
}

void DesktopNotifier::Complain(const QString& why) {
    if (complained_) return;
    complained_ = true;
    std::fprintf(stderr, "No desktop notification of lost devices: %s\n", qPrintable(why));
    std::fflush(stderr);
}

}  // namespace kx
