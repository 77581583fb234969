#include "ui/desktop/launcher_badge.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace kx {

QString LauncherBadge::AppUri() {
    return QStringLiteral("application://" KX_APPLICATION_ID ".desktop");
}

LauncherBadge::LauncherBadge() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;  // no session bus: no badge, and nothing to say
    // A second window of this process, or a path taken, leaves this badge
    // without its object; the signal still goes out.
    published_ = bus.registerVirtualObject(QLatin1String(kPath), this);
    docks_.setConnection(bus);
    docks_.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
    docks_.addWatchedService(QLatin1String(kDockName));
    connect(&docks_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                if (!newOwner.isEmpty()) SendUpdate();
            });
}

LauncherBadge::~LauncherBadge() {
    if (published_) QDBusConnection::sessionBus().unregisterObject(QLatin1String(kPath));
}

QVariantMap LauncherBadge::Properties() const {
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(count_));
    properties.insert(QStringLiteral("count-visible"), countVisible_);
    return properties;
}

void LauncherBadge::Show(unsigned liveCount, unsigned knownCount) {
    count_ = liveCount;
    countVisible_ = knownCount >= 1;
    SendUpdate();
}

void LauncherBadge::SendUpdate() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage update =
        QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface), "Update");
    update << AppUri() << Properties();
    // A signal has no reply; a send that fails leaves the badge as it was.
    bus.send(update);
}

QString LauncherBadge::introspect(const QString&) const {
    return QStringLiteral(
        "<interface name=\"com.canonical.Unity.LauncherEntry\">"
        "<method name=\"Query\">"
        "<arg name=\"app_uri\" type=\"s\" direction=\"out\"/>"
        "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/>"
        "</method>"
        "<signal name=\"Update\">"
        "<arg name=\"app_uri\" type=\"s\"/>"
        "<arg name=\"properties\" type=\"a{sv}\"/>"
        "</signal>"
        "</interface>");
}

bool LauncherBadge::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (message.member() != QLatin1String("Query") ||
        (!message.interface().isEmpty() && message.interface() != QLatin1String(kInterface)))
        return false;  // Qt answers with an unknown-method error
    QDBusMessage reply = message.createReply();
    reply << AppUri() << Properties();
    return connection.send(reply);
}

}  // namespace kx
