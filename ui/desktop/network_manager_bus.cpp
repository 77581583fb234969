#include "ui/desktop/network_manager_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>

namespace kx {

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
// A local daemon answers at once; the limit is for one that hangs.
constexpr int kCallTimeoutMs = 5000;

QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                  const QVariantList& arguments) {
    QDBusConnection bus = QDBusConnection::systemBus();
    // No system bus at all (whatever libdbus names the cause) reads as no
    // NetworkManager.
    if (!bus.isConnected())
        throw NetworkManagerError(QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
                                  bus.lastError().message());
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), path, interface, method);
    call.setArguments(arguments);
    QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw NetworkManagerError(reply.errorName(), reply.errorMessage());
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw NetworkManagerError(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                  QStringLiteral("no reply to %1").arg(method));
    return reply;
}

void Expect(const QDBusMessage& reply, int count, const char* method) {
    if (reply.arguments().size() < count)
        throw NetworkManagerError(QStringLiteral("org.freedesktop.DBus.Error.InvalidSignature"),
                                  QStringLiteral("%1 answered without its values").arg(method));
}

}  // namespace

SystemBusNetworkManager::SystemBusNetworkManager() {
    qDBusRegisterMetaType<ConnectionSettings>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

QString SystemBusNetworkManager::DeviceByInterface(const QString& interfaceName) {
    const QDBusMessage reply = Call(QLatin1String(kManagerPath), QLatin1String(kService),
                                    QStringLiteral("GetDeviceByIpIface"), {interfaceName});
    Expect(reply, 1, "GetDeviceByIpIface");
    return reply.arguments().at(0).value<QDBusObjectPath>().path();
}

bool SystemBusNetworkManager::Managed(const QString& device) {
    const QDBusMessage reply =
        Call(device, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
             {QLatin1String(kDeviceInterface), QStringLiteral("Managed")});
    Expect(reply, 1, "Get");
    return reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

AppliedConnection SystemBusNetworkManager::GetAppliedConnection(const QString& device) {
    const QDBusMessage reply =
        Call(device, QLatin1String(kDeviceInterface), QStringLiteral("GetAppliedConnection"), {0u});
    Expect(reply, 2, "GetAppliedConnection");
    AppliedConnection applied;
    reply.arguments().at(0).value<QDBusArgument>() >> applied.settings;
    applied.versionId = reply.arguments().at(1).toULongLong();
    return applied;
}

void SystemBusNetworkManager::Reapply(const QString& device, const ConnectionSettings& settings,
                                      quint64 versionId) {
    Call(device, QLatin1String(kDeviceInterface), QStringLiteral("Reapply"),
         {QVariant::fromValue(settings), QVariant::fromValue(versionId), QVariant::fromValue(0u)});
}

}  // namespace kx
