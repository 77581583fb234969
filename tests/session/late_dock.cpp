// A dock that starts after the finder, as Plasma's task manager, Dash to
// Dock and plank do it: it listens for launcher-entry Update signals first,
// then takes the bus name com.canonical.Unity (allowing another dock to
// replace it, or replacing the one there with --replace), and, given the
// finder's process id, asks the finder's launcher-entry object for its
// badge (Query) and for its description (Introspect). It prints one line per
// finding, with the milliseconds since it started:
//   update <uri> <count> <visible|hidden> <ms>
//   query <uri> <count> <visible|hidden> <ms>
//   introspect <yes|no: Query described> <ms>
//   error <what>
// and ends after --seconds (default 10) or at SIGTERM.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kPath = "/com/canonical/unity/launcherentry/kxnet_finder";

QElapsedTimer sinceStart;

void Say(const QString& line) {
    std::printf("%s %lld\n", qPrintable(line), static_cast<long long>(sinceStart.elapsed()));
    std::fflush(stdout);
}

QString Badge(const QString& uri, const QVariantMap& properties) {
    return uri + " " + QString::number(properties.value("count").toLongLong()) + " " +
           (properties.value("count-visible").toBool() ? "visible" : "hidden");
}

class Dock : public QObject {
    Q_OBJECT
public slots:
    void Update(const QString& uri, const QVariantMap& properties) {
        Say("update " + Badge(uri, properties));
    }
};

// The unique bus name of the connection that process `pid` holds.
QString NameOfProcess(QDBusConnection& bus, uint pid) {
    const QStringList names = bus.interface()->registeredServiceNames();
    for (const QString& name : names)
        if (name.startsWith(':') && bus.interface()->servicePid(name).value() == pid) return name;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool replace = args.contains("--replace");
    const int pidAt = args.indexOf("--finder-pid");
    const int secondsAt = args.indexOf("--seconds");
    const uint finderPid = pidAt > 0 ? args.value(pidAt + 1).toUInt() : 0;
    const int seconds = secondsAt > 0 ? args.value(secondsAt + 1).toInt() : 10;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Say("error no session bus");
        return 1;
    }
    Dock dock;
    if (!bus.connect(QString(), QString(), kInterface, "Update", &dock,
                     SLOT(Update(QString, QVariantMap))))
        Say("error subscribe");
    const auto owned =
        bus.interface()->registerService("com.canonical.Unity",
                                         replace ? QDBusConnectionInterface::ReplaceExistingService
                                                 : QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::AllowReplacement);
    if (owned.value() != QDBusConnectionInterface::ServiceRegistered) Say("error name not taken");

    if (finderPid != 0) {
        const QString finder = NameOfProcess(bus, finderPid);
        if (finder.isEmpty()) Say("error finder not on the bus");
        const QDBusMessage reply = bus.call(
            QDBusMessage::createMethodCall(finder, kPath, kInterface, "Query"), QDBus::Block, 1000);
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
            Say("query " + Badge(reply.arguments().at(0).toString(),
                                 qdbus_cast<QVariantMap>(reply.arguments().at(1))));
        else
            Say("error query " + reply.errorName());
        const QDBusMessage xml =
            bus.call(QDBusMessage::createMethodCall(
                         finder, kPath, "org.freedesktop.DBus.Introspectable", "Introspect"),
                     QDBus::Block, 1000);
        const QString text = xml.arguments().value(0).toString();
        Say(QString("introspect ") + (text.contains(QString("<interface name=\"") + kInterface) &&
                                              text.contains("<method name=\"Query\"")
                                          ? "yes"
                                          : "no"));
    }
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}

#include "late_dock.moc"
