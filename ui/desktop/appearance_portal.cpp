#include "ui/desktop/appearance_portal.h"

#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMap>
#include <QVariantMap>

namespace kx {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");

using AllSettings = QMap<QString, QVariantMap>;

// Read wraps its answer in a second variant; a few rounds unwrap any portal.
QVariant Unwrapped(QVariant value) {
    for (int round = 0; round < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++round)
        value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

bool AppearancePortal::TakeSetting(DesktopAppearance& appearance, const QString& space,
                                   const QString& key, const QVariant& value) {
    const QVariant plain = Unwrapped(value);
    const DesktopAppearance before = appearance;
    if (space == kAppearance && key == QLatin1String("color-scheme")) {
        const int type = plain.metaType().id();
        const bool integer = type == QMetaType::UInt || type == QMetaType::Int ||
                             type == QMetaType::UShort || type == QMetaType::UChar ||
                             type == QMetaType::ULongLong || type == QMetaType::LongLong;
        bool ok = false;
        const qlonglong scheme = plain.toLongLong(&ok);
        // 0, 1 and 2 are defined; anything else says nothing the finder knows.
        appearance.colorScheme =
            integer && ok && scheme >= 0 && scheme <= 2
                ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(scheme))
                : std::nullopt;
    } else if (space == kGnomeInterface && key == QLatin1String("gtk-theme")) {
        appearance.gtkTheme = plain.metaType() == QMetaType::fromType<QString>()
                                  ? std::optional<std::string>(plain.toString().toStdString())
                                  : std::nullopt;
    } else {
        return false;
    }
    return appearance != before;
}

AppearancePortal::AppearancePortal(QDBusConnection bus, Changed changed)
    : bus_(std::move(bus)), changed_(std::move(changed)) {
    if (!bus_.isConnected()) return;
    qDBusRegisterMetaType<AllSettings>();
    // By any sender: naming the portal's service would make Qt ask the bus
    // for its owner, and wait for the answer.
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(SettingChanged(QDBusMessage)));
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ReadAll"));
    call << QStringList{kAppearance, kGnomeInterface};
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<AllSettings> reply = *watcher;
        if (reply.isError()) return;  // no portal, or one without settings
        const AllSettings all = reply.value();
        DesktopAppearance read = now_;
        for (auto space = all.begin(); space != all.end(); ++space)
            for (auto setting = space->begin(); setting != space->end(); ++setting)
                TakeSetting(read, space.key(), setting.key(), setting.value());
        now_ = read;
        atStart_ = read;
        answered_ = true;
        changed_(now_, atStart_);
    });
}

void AppearancePortal::SettingChanged(const QDBusMessage& signal) {
    const QVariantList arguments = signal.arguments();
    if (arguments.size() != 3) return;
    if (!TakeSetting(now_, arguments[0].toString(), arguments[1].toString(), arguments[2])) return;
    // Until the first answer the start is not known; it reports then.
    if (answered_) changed_(now_, atStart_);
}

}  // namespace kx
