// The few calls of NetworkManager's D-Bus API that "Reach from this
// computer" makes, behind an interface so that the logic on top of them
// (network_manager_addresses.h) runs in tests against recorded replies. The
// real one talks to org.freedesktop.NetworkManager on the system bus (which
// DBUS_SYSTEM_BUS_ADDRESS may name). Its calls block, so the finder makes
// them on a thread of their own; each waits at most a few seconds, Reapply
// long enough for a person to answer polkit's password prompt. No call
// starts a NetworkManager that is not running.
#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <chrono>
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
// A call that got no answer in time (org.freedesktop.DBus.Error.NoReply)
// also tells how long it waited.
class NetworkManagerError : public std::runtime_error {
public:
    NetworkManagerError(const QString& name, const QString& message,
                        std::chrono::seconds waited = std::chrono::seconds{0})
        : std::runtime_error((name + ": " + message).toStdString()),
          name_(name),
          message_(message),
          waited_(waited) {}
    const QString& Name() const { return name_; }
    const QString& Message() const { return message_; }
    std::chrono::seconds Waited() const { return waited_; }
    // NoReply or Timeout: the call may have been carried out all the same.
    bool NoAnswer() const;

private:
    QString name_;
    QString message_;
    std::chrono::seconds waited_;
};

inline constexpr const char* kNoReplyError = "org.freedesktop.DBus.Error.NoReply";

class NetworkManagerBus {
public:
    virtual ~NetworkManagerBus() = default;
    // Once `abandon` is set, a call still waiting gives up within a moment
    // and throws a NoReply error: for the finder's close, which waits only
    // so long. The flag must outlive the calls.
    void AbandonWhen(const std::atomic<bool>* abandon) { abandon_ = abandon; }
    bool Abandoned() const { return abandon_ != nullptr && abandon_->load(); }
    // Each throws NetworkManagerError when the call fails.
    virtual QString DeviceByInterface(const QString& interfaceName) = 0;  // its object path
    virtual bool Managed(const QString& device) = 0;
    virtual AppliedConnection GetAppliedConnection(const QString& device) = 0;
    virtual void Reapply(const QString& device, const ConnectionSettings& settings,
                         quint64 versionId) = 0;

private:
    const std::atomic<bool>* abandon_ = nullptr;
};

// How long a call waits for its answer: Reapply asks polkit, which may ask
// the user for a password.
inline constexpr std::chrono::seconds kNetworkManagerCallLimit{5};
inline constexpr std::chrono::seconds kNetworkManagerReapplyLimit{120};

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
