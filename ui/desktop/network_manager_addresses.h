// A temporary IPv4 address on an interface through NetworkManager, runtime
// only: the device's applied connection with the address added to (or taken
// from) ipv4.address-data, applied with Device.Reapply. The saved profile is
// untouched, so the address is gone after a reboot or a reconnect. Where
// NetworkManager can't or won't do it, ReachRefused says why in a sentence
// for the user.
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <stdexcept>
#include <string>

#include "core/reachability.h"
#include "ui/desktop/network_manager_bus.h"

namespace kx {

class ReachRefused : public std::runtime_error {
public:
    explicit ReachRefused(const QString& why) : std::runtime_error(why.toStdString()), why_(why) {}
    const QString& Why() const { return why_; }

private:
    QString why_;
};

// Add's Reapply got no answer in time: NetworkManager may have applied the
// address all the same (after a password prompt, or from a busy daemon), so
// the caller holds it as added and removes it as it would an added one.
class ReachUncertain : public ReachRefused {
public:
    using ReachRefused::ReachRefused;
};

class NetworkManagerAddresses {
public:
    explicit NetworkManagerAddresses(NetworkManagerBus& bus) : bus_(bus) {}

    // Throws ReachRefused unless NetworkManager manages the interface and has
    // a connection active on it, the one an address would be added to.
    void Check(const QString& interfaceName);
    // Adds the address; throws ReachRefused when it could not, ReachUncertain
    // when NetworkManager did not answer the change in time.
    void Add(const QString& interfaceName, const Ipv4Network& address);
    // Removes it; false when the applied connection no longer holds it (a
    // reconnect took it already). Throws ReachRefused when it could not or
    // no answer came in time (then it may still be there).
    bool Remove(const QString& interfaceName, const Ipv4Network& address);

private:
    QString ActiveDevice(const QString& interfaceName);
    template <typename Edit>
    bool Change(const QString& interfaceName, Edit edit, bool uncertainWithoutAnswer);

    NetworkManagerBus& bus_;
};

// ipv4.address-data as plain maps, whether it came over the bus (a
// QDBusArgument) or from a test.
QList<QVariantMap> AddressData(const QVariant& value);

// The settings with the address appended to ipv4.address-data, or taken out
// of it (false when it was not there). Both drop the deprecated
// ipv4.addresses, which NetworkManager would prefer over address-data.
ConnectionSettings WithIpv4Address(ConnectionSettings settings, const Ipv4Network& address);
bool WithoutIpv4Address(ConnectionSettings& settings, const Ipv4Network& address);

}  // namespace kx
