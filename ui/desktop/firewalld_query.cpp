#include "ui/desktop/firewalld_query.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "startup/session_bus_probe.h"

namespace kx {

namespace {

constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kMainInterface = "org.fedoraproject.FirewallD1";
constexpr const char* kZoneInterface = "org.fedoraproject.FirewallD1.zone";
// firewalld answers in milliseconds; this bounds one that hangs.
constexpr int kCallTimeoutMs = 3000;
constexpr std::chrono::milliseconds kBusProbeLimit{500};

std::string FromQt(const QString& text) { return text.toStdString(); }

std::vector<std::string> Strings(const QVariant& value) {
    std::vector<std::string> strings;
    for (const QString& s : value.toStringList())
        strings.push_back(FromQt(s));
    return strings;
}

// a(ss): port and protocol pairs.
std::vector<FirewalldPort> Ports(const QVariant& value) {
    std::vector<FirewalldPort> ports;
    if (!value.canConvert<QDBusArgument>()) return ports;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(ss)")) return ports;
    argument.beginArray();
    while (!argument.atEnd()) {
        QString port;
        QString protocol;
        argument.beginStructure();
        argument >> port >> protocol;
        argument.endStructure();
        ports.push_back({FromQt(port), FromQt(protocol)});
    }
    argument.endArray();
    return ports;
}

QVariantMap Settings(const QDBusMessage& reply) {
    if (reply.arguments().isEmpty()) return {};
    return qdbus_cast<QVariantMap>(reply.arguments().first());
}

std::string ErrorText(const QDBusMessage& reply) {
    return FromQt(reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
}

std::string SystemBusAddress() {
    const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return set != nullptr && *set != '\0' ? set : "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace

FirewalldZone ZoneFromSettings(const QString& name, const QVariantMap& settings) {
    FirewalldZone zone;
    zone.name = FromQt(name);
    zone.target = FromQt(settings.value(QStringLiteral("target")).toString());
    zone.services = Strings(settings.value(QStringLiteral("services")));
    zone.ports = Ports(settings.value(QStringLiteral("ports")));
    zone.protocols = Strings(settings.value(QStringLiteral("protocols")));
    zone.richRules = Strings(settings.value(QStringLiteral("rules_str")));
    return zone;
}

FirewalldService ServiceFromSettings(const QString& name, const QVariantMap& settings) {
    FirewalldService service;
    service.name = FromQt(name);
    service.ports = Ports(settings.value(QStringLiteral("ports")));
    service.protocols = Strings(settings.value(QStringLiteral("protocols")));
    return service;
}

bool FirewalldServiceInstalled() {
    std::error_code error;
    for (const char* folder : {"/etc/firewalld/services/", "/usr/lib/firewalld/services/"})
        if (std::filesystem::exists(std::string(folder) + kFirewallServiceName + ".xml", error))
            return true;
    return false;
}

FirewalldQuery::FirewalldQuery(std::function<void(const FirewalldState&)> answered,
                               std::optional<bool> administrator)
    : answered_(std::move(answered)), administrator_(administrator.value_or(::geteuid() == 0)) {}

void FirewalldQuery::Start() {
    if (running_) return;
    using Status = FirewalldState::Status;
    state_ = {};
    if (!busChecked_) {
        // Once per window: a bus that was silent stays left out.
        busChecked_ = true;
        const BusAnswer answer = ProbeBus(SystemBusAddress(), kBusProbeLimit, ::getuid());
        busAnswers_ = answer == BusAnswer::Answered || answer == BusAnswer::Unprobed;
    }
    if (!busAnswers_ || !QDBusConnection::systemBus().isConnected()) {
        state_.status = Status::NoBus;
        answered_(state_);
        return;
    }
    running_ = true;
    ++generation_;
    Call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"),
         {QString::fromLatin1(kName)}, [this](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) {
                 state_.status = Status::NoAnswer;
                 state_.error = ErrorText(reply);
                 Finish(state_);
             } else if (reply.arguments().value(0).toBool()) {
                 AskDefaultZone();
             } else {
                 state_.status = Status::NotRunning;
                 Finish(state_);
             }
         });
}

void FirewalldQuery::Call(const QString& interface, const QString& method,
                          const QVariantList& arguments,
                          std::function<void(const QDBusMessage&)> then) {
    const bool toBus = interface == QLatin1String("org.freedesktop.DBus");
    QDBusMessage message = QDBusMessage::createMethodCall(
        toBus ? interface : QString::fromLatin1(kName),
        toBus ? QStringLiteral("/org/freedesktop/DBus") : QString::fromLatin1(kPath), interface,
        method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::systemBus().asyncCall(message, kCallTimeoutMs), this);
    const unsigned generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, generation, then = std::move(then)] {
                watcher->deleteLater();
                if (generation != generation_ || !running_) return;
                then(watcher->reply());
            });
}

void FirewalldQuery::Finish(FirewalldState state) {
    running_ = false;
    answered_(state);
}

void FirewalldQuery::AskDefaultZone() {
    Call(QString::fromLatin1(kMainInterface), QStringLiteral("getDefaultZone"), {},
         [this](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) {
                 state_.status = FirewalldState::Status::NoAnswer;
                 state_.error = ErrorText(reply);
                 Finish(state_);
                 return;
             }
             state_.defaultZone = FromQt(reply.arguments().value(0).toString());
             if (administrator_) {
                 AskZone();
                 return;
             }
             state_.status = FirewalldState::Status::Answered;
             state_.judgement = {FirewallVerdict::CantTell,
                                 "firewalld shows its zones' settings to administrators only; sudo "
                                 "firewall-cmd --list-all shows them"};
             state_.serviceKnown = FirewalldServiceInstalled();
             Finish(state_);
         });
}

void FirewalldQuery::AskZone() {
    const QString name = QString::fromStdString(state_.defaultZone);
    Call(QString::fromLatin1(kZoneInterface), QStringLiteral("getZoneSettings2"), {name},
         [this, name](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) {
                 state_.status = FirewalldState::Status::NoAnswer;
                 state_.error = ErrorText(reply);
                 Finish(state_);
                 return;
             }
             zone_ = ZoneFromSettings(name, Settings(reply));
             std::vector<std::string> names = zone_.services;
             names.emplace_back(kFirewallServiceName);
             AskServices(names);
         });
}

void FirewalldQuery::AskServices(const std::vector<std::string>& names) {
    services_.clear();
    servicesPending_ = static_cast<int>(names.size());
    for (const std::string& name : names) {
        const QString service = QString::fromStdString(name);
        Call(QString::fromLatin1(kMainInterface), QStringLiteral("getServiceSettings2"), {service},
             [this, service](const QDBusMessage& reply) {
                 // A service firewalld does not know (INVALID_SERVICE) allows nothing.
                 if (reply.type() != QDBusMessage::ErrorMessage) {
                     services_.push_back(ServiceFromSettings(service, Settings(reply)));
                     if (service == QLatin1String(kFirewallServiceName)) state_.serviceKnown = true;
                 }
                 if (--servicesPending_ > 0) return;
                 state_.status = FirewalldState::Status::Answered;
                 state_.judgement = JudgeFirewalldZone(zone_, services_);
                 Finish(state_);
             });
    }
}

}  // namespace kx
