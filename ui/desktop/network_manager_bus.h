// The few calls of NetworkManager's D-Bus API that "Reach from this
// computer" makes, behind an interface so that the logic on top of them
// (network_manager_addresses.h) runs in tests against recorded replies. The
// real one talks to org.freedesktop.NetworkManager on the system bus (which
// DBUS_SYSTEM_BUS_ADDRESS may name), each call waiting at most a few seconds.
#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <stdexcept>

namespace kx {

// A connection's settings as NetworkManager sends them: a{sa{sv}}, setting
// name to property name to value.
using ConnectionSettings = QMap<QString, QVariantMap>;

struct AppliedConnection {
    ConnectionSettings settings;
    quint64 versionId = 0;
};

// A call that failed: the D-Bus error's name and NetworkManager's message.
class NetworkManagerError : public std::runtime_error {
public:
    NetworkManagerError(const QString& name, const QString& message)
        : std::runtime_error((name + ": " + message).toStdString()),
          name_(name),
          message_(message) {}
    const QString& Name() const { return name_; }
    const QString& Message() const { return message_; }

private:
    QString name_;
    QString message_;
};

class NetworkManagerBus {
public:
    virtual ~NetworkManagerBus() = default;
    // Each throws NetworkManagerError when the call fails.
    virtual QString DeviceByInterface(const QString& interfaceName) = 0;  // its object path
    virtual bool Managed(const QString& device) = 0;
    virtual AppliedConnection GetAppliedConnection(const QString& device) = 0;
    virtual void Reapply(const QString& device, const ConnectionSettings& settings,
                         quint64 versionId) = 0;
};

class SystemBusNetworkManager : public NetworkManagerBus {
public:
    SystemBusNetworkManager();
    QString DeviceByInterface(const QString& interfaceName) override;
    bool Managed(const QString& device) override;
    AppliedConnection GetAppliedConnection(const QString& device) override;
    void Reapply(const QString& device, const ConnectionSettings& settings,
                 quint64 versionId) override;
};

}  // namespace kx
