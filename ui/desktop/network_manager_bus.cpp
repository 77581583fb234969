#include "ui/desktop/network_manager_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <algorithm>
#include <thread>

namespace kx {

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
// How often a waiting call looks at its abandon flag.
constexpr std::chrono::milliseconds kAbandonCheck{20};

QDBusMessage Call(const NetworkManagerBus& owner, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments, std::chrono::seconds limit,
                  bool mayAskUser = false) {
    QDBusConnection bus = QDBusConnection::systemBus();
    // No system bus at all (whatever libdbus names the cause) reads as no
    // NetworkManager.
    if (!bus.isConnected())
        throw NetworkManagerError(QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
                                  bus.lastError().message());
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), path, interface, method);
    call.setArguments(arguments);
    // A stopped NetworkManager stays stopped: the user asked for an address,
    // not for the daemon.
    call.setAutoStartService(false);
    // polkit may ask the user for a password before it lets the call through.
    call.setInteractiveAuthorizationAllowed(mayAskUser);
    const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    QDBusPendingCall pending = bus.asyncCall(call, static_cast<int>(limitMs.count()));
    // The bus library ends the call at its limit with NoReply; the loop's own
    // bound (a little later) is for a bus connection that is gone.
    const auto started = std::chrono::steady_clock::now();
    const auto noAnswer = [&] {
        const auto waited =
            std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        return NetworkManagerError(QLatin1String(kNoReplyError),
                                   QStringLiteral("no answer to %1").arg(method),
                                   std::min(waited, limit));
    };
    while (!pending.isFinished()) {
        if (owner.Abandoned() ||
            std::chrono::steady_clock::now() - started > limit + std::chrono::seconds{1})
            throw noAnswer();
        std::this_thread::sleep_for(kAbandonCheck);
    }
    QDBusMessage reply = pending.reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
        NetworkManagerError error(reply.errorName(), reply.errorMessage());
        if (error.NoAnswer()) throw NetworkManagerError(error.Name(), error.Message(), limit);
        throw error;
    }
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

bool NetworkManagerError::NoAnswer() const {
    return name_.endsWith(QLatin1String(".NoReply")) || name_.endsWith(QLatin1String(".Timeout"));
}

SystemBusNetworkManager::SystemBusNetworkManager() {
    qDBusRegisterMetaType<ConnectionSettings>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

QString SystemBusNetworkManager::DeviceByInterface(const QString& interfaceName) {
    const QDBusMessage reply =
        Call(*this, QLatin1String(kManagerPath), QLatin1String(kService),
             QStringLiteral("GetDeviceByIpIface"), {interfaceName}, kNetworkManagerCallLimit);
    Expect(reply, 1, "GetDeviceByIpIface");
    return reply.arguments().at(0).value<QDBusObjectPath>().path();
}

bool SystemBusNetworkManager::Managed(const QString& device) {
    const QDBusMessage reply = Call(
        *this, device, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        {QLatin1String(kDeviceInterface), QStringLiteral("Managed")}, kNetworkManagerCallLimit);
    Expect(reply, 1, "Get");
    return reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

AppliedConnection SystemBusNetworkManager::GetAppliedConnection(const QString& device) {
    const QDBusMessage reply =
        Call(*this, device, QLatin1String(kDeviceInterface), QStringLiteral("GetAppliedConnection"),
             {0u}, kNetworkManagerCallLimit);
    Expect(reply, 2, "GetAppliedConnection");
    AppliedConnection applied;
    reply.arguments().at(0).value<QDBusArgument>() >> applied.settings;
    applied.versionId = reply.arguments().at(1).toULongLong();
    return applied;
}

void SystemBusNetworkManager::Reapply(const QString& device, const ConnectionSettings& settings,
                                      quint64 versionId) {
    Call(*this, device, QLatin1String(kDeviceInterface), QStringLiteral("Reapply"),
         {QVariant::fromValue(settings), QVariant::fromValue(versionId), QVariant::fromValue(0u)},
         kNetworkManagerReapplyLimit, true);
}

}  // namespace kx
