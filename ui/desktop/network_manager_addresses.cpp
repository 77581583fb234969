#include "ui/desktop/network_manager_addresses.h"

#include <QDBusArgument>

namespace kx {

namespace {

const QString kIpv4 = QStringLiteral("ipv4");
const QString kAddressData = QStringLiteral("address-data");

bool IsError(const NetworkManagerError& error, const char* suffix) {
    return error.Name().endsWith(QLatin1String(suffix));
}

// The user's sentence for a failed call about `interfaceName`.
ReachRefused Refusal(const NetworkManagerError& error, const QString& interfaceName) {
    // Not answering is not the same as not running: a busy daemon, or polkit
    // still waiting for the user's password.
    if (error.NoAnswer())
        return ReachRefused(QStringLiteral("NetworkManager did not answer within %1 s.")
                                .arg(error.Waited().count()));
    if (IsError(error, ".ServiceUnknown") || IsError(error, ".NoServer") ||
        IsError(error, ".NameHasNoOwner") || IsError(error, ".Disconnected"))
        return ReachRefused(QStringLiteral("NetworkManager is not running on this computer."));
    if (IsError(error, ".UnknownDevice"))
        return ReachRefused(QStringLiteral("NetworkManager does not know %1.").arg(interfaceName));
    if (IsError(error, ".NotActive"))
        return ReachRefused(
            QStringLiteral("NetworkManager has no active connection on %1.").arg(interfaceName));
    if (IsError(error, ".PermissionDenied") || IsError(error, ".AccessDenied") ||
        IsError(error, ".NotAuthorized"))
        return ReachRefused(QStringLiteral("NetworkManager refused to change %1: %2")
                                .arg(interfaceName, error.Message()));
    return ReachRefused(QStringLiteral("NetworkManager could not change %1: %2")
                            .arg(interfaceName, error.Message()));
}

QVariantMap AddressEntry(const Ipv4Network& address) {
    return {{QStringLiteral("address"), QString::fromStdString(DottedQuad(address.address))},
            {QStringLiteral("prefix"), QVariant::fromValue(quint32{address.prefixLength})}};
}

bool SameAddress(const QVariantMap& entry, const Ipv4Network& address) {
    return entry.value(QStringLiteral("address")).toString() ==
               QString::fromStdString(DottedQuad(address.address)) &&
           entry.value(QStringLiteral("prefix")).toUInt() == address.prefixLength;
}

void SetAddressData(ConnectionSettings& settings, const QList<QVariantMap>& data) {
    QVariantMap& ipv4 = settings[kIpv4];
    ipv4.insert(kAddressData, QVariant::fromValue(data));
    ipv4.remove(QStringLiteral("addresses"));
}

}  // namespace

QList<QVariantMap> AddressData(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        QList<QVariantMap> data;
        value.value<QDBusArgument>() >> data;
        return data;
    }
    if (value.userType() == qMetaTypeId<QList<QVariantMap>>())
        return value.value<QList<QVariantMap>>();
    QList<QVariantMap> data;
    for (const QVariant& entry : value.toList())
        data.append(entry.toMap());
    return data;
}

ConnectionSettings WithIpv4Address(ConnectionSettings settings, const Ipv4Network& address) {
    QList<QVariantMap> data = AddressData(settings.value(kIpv4).value(kAddressData));
    data.append(AddressEntry(address));
    SetAddressData(settings, data);
    return settings;
}

bool WithoutIpv4Address(ConnectionSettings& settings, const Ipv4Network& address) {
    QList<QVariantMap> data = AddressData(settings.value(kIpv4).value(kAddressData));
    const qsizetype before = data.size();
    data.removeIf([&](const QVariantMap& entry) { return SameAddress(entry, address); });
    if (data.size() == before) return false;
    SetAddressData(settings, data);
    return true;
}

QString NetworkManagerAddresses::ActiveDevice(const QString& interfaceName) {
    try {
        const QString device = bus_.DeviceByInterface(interfaceName);
        if (!bus_.Managed(device))
            throw ReachRefused(
                QStringLiteral("NetworkManager does not manage %1.").arg(interfaceName));
        return device;
    } catch (const NetworkManagerError& error) {
        throw Refusal(error, interfaceName);
    }
}

void NetworkManagerAddresses::Check(const QString& interfaceName) {
    const QString device = ActiveDevice(interfaceName);
    try {
        bus_.GetAppliedConnection(device);
    } catch (const NetworkManagerError& error) {
        throw Refusal(error, interfaceName);
    }
}

template <typename Edit>
bool NetworkManagerAddresses::Change(const QString& interfaceName, Edit edit,
                                     bool uncertainWithoutAnswer) {
    const QString device = ActiveDevice(interfaceName);
    // The version read with the settings makes NetworkManager refuse them if
    // the connection changed in between; then once more on the new one.
    for (int attempt = 0;; ++attempt) {
        bool reapplying = false;
        try {
            AppliedConnection applied = bus_.GetAppliedConnection(device);
            if (!edit(applied.settings)) return false;
            reapplying = true;
            bus_.Reapply(device, applied.settings, applied.versionId);
            return true;
        } catch (const NetworkManagerError& error) {
            if (attempt == 0 && IsError(error, ".VersionIdMismatch")) continue;
            if (reapplying && uncertainWithoutAnswer && error.NoAnswer())
                throw ReachUncertain(Refusal(error, interfaceName).Why());
            throw Refusal(error, interfaceName);
        }
    }
}

void NetworkManagerAddresses::Add(const QString& interfaceName, const Ipv4Network& address) {
    Change(
        interfaceName,
        [&](ConnectionSettings& settings) {
            settings = WithIpv4Address(std::move(settings), address);
            return true;
        },
        true);
}

bool NetworkManagerAddresses::Remove(const QString& interfaceName, const Ipv4Network& address) {
    return Change(
        interfaceName,
        [&](ConnectionSettings& settings) { return WithoutIpv4Address(settings, address); }, false);
}

}  // namespace kx
