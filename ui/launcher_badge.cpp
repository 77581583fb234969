#include "launcher_badge.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace kx {

QString LauncherBadge::AppUri() {
    return QStringLiteral("application://" KX_APPLICATION_ID ".desktop");
}

void LauncherBadge::Show(unsigned liveCount, unsigned knownCount) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;  // no session bus: no badge, and nothing to say
    QDBusMessage update =
        QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface), "Update");
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(liveCount));
    properties.insert(QStringLiteral("count-visible"), knownCount >= 1);
    update << AppUri() << properties;
    // A signal has no reply; a send that fails leaves the badge as it was.
    bus.send(update);
}

}  // namespace kx
