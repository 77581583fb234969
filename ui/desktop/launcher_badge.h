// The live count as a badge on the program's launcher or task-bar entry, on
// the desktops that read the launcher-entry signal (KDE Plasma's task
// manager, the Ubuntu dock, Dash to Dock, plank): a session-bus signal
// com.canonical.Unity.LauncherEntry.Update for the program's desktop entry,
// named by its application id like the Wayland app id, so that the dock finds
// the window the badge belongs to. Without a session bus there is no badge,
// silently.
//
// A dock that starts later learns the badge two ways: the object the signal
// comes from answers com.canonical.Unity.LauncherEntry.Query with the current
// properties, and the signal is sent again whenever the bus name
// com.canonical.Unity gets an owner, which every one of those docks takes
// once it listens for the signal.
#pragma once

#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>

namespace kx {

class LauncherBadge : public QDBusVirtualObject {
public:
    static QString AppUri();  // application://<id>.desktop
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* kPath = "/com/canonical/unity/launcherentry/kxnet_finder";
    static constexpr const char* kDockName = "com.canonical.Unity";

    LauncherBadge();  // publishes the object and watches for docks
    ~LauncherBadge() override;
    LauncherBadge(const LauncherBadge&) = delete;
    LauncherBadge& operator=(const LauncherBadge&) = delete;

    // Shows `liveCount` while the table knows at least one device, and hides
    // the badge while it knows none.
    void Show(unsigned liveCount, unsigned knownCount);

    // The badge's properties as the signal and Query carry them.
    QVariantMap Properties() const;

    // QDBusVirtualObject: Query and Introspect on kPath.
    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void SendUpdate();

    qint64 count_ = 0;
    bool countVisible_ = false;
    bool published_ = false;
    QDBusServiceWatcher docks_;
};

}  // namespace kx
