#include "ui/desktop/firewalld_query.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <algorithm>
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

// A reply's value of D-Bus type `signature`, still to be read; nothing when
// it is of another type.
std::optional<QDBusArgument> Argument(const QVariant& value, const char* signature) {
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String(signature)) return std::nullopt;
    return argument;
}

// a(ss): port and protocol pairs.
std::vector<FirewalldPort> Ports(const QVariant& value) {
    std::vector<FirewalldPort> ports;
    if (const auto argument = Argument(value, "a(ss)"))
        for (const auto& [port, protocol] :
             qdbus_cast<QList<std::pair<QString, QString>>>(*argument))
            ports.push_back({FromQt(port), FromQt(protocol)});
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

std::vector<FirewalldBoundZone> BoundZones(const QDBusMessage& reply,
                                           const std::string& defaultZone) {
    std::vector<FirewalldBoundZone> zones;
    const auto argument = Argument(reply.arguments().value(0), "a{sa{sas}}");
    if (!argument) return zones;
    using Bindings = QMap<QString, QStringList>;  // "interfaces", "sources"
    const auto active = qdbus_cast<QMap<QString, Bindings>>(*argument);
    for (auto zone = active.begin(); zone != active.end(); ++zone) {
        FirewalldBoundZone bound{FromQt(zone.key()), {}, {}};
        for (const QString& name : zone.value().value(QStringLiteral("interfaces")))
            bound.interfaces.push_back(FromQt(name));
        if (bound.name != defaultZone && !bound.interfaces.empty())
            zones.push_back(std::move(bound));
    }
    return zones;
}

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
    // Asked again while there is no bus (that answer is at once), not once
    // it has answered, which Qt's connection then holds, nor after it was
    // silent, which would hold the window each time.
    if (!bus_ || *bus_ == BusAnswer::Absent)
        bus_ = ProbeBus(SystemBusAddress(), kBusProbeLimit, ::getuid()).answer;
    const bool answers = *bus_ == BusAnswer::Answered;
    if (!answers || !QDBusConnection::systemBus().isConnected()) {
        state_.status = Status::NoBus;
        answered_(state_);
        return;
    }
    running_ = true;
    ++generation_;
    Call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"),
         {QString::fromLatin1(kName)}, [this](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) return Fail(reply);
             if (reply.arguments().value(0).toBool()) return AskDefaultZone();
             state_.status = FirewalldState::Status::NotRunning;
             Finish(state_);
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

void FirewalldQuery::Fail(const QDBusMessage& reply) {
    state_.status = FirewalldState::Status::NoAnswer;
    state_.error = ErrorText(reply);
    Finish(state_);
}

void FirewalldQuery::AskDefaultZone() {
    Call(QString::fromLatin1(kMainInterface), QStringLiteral("getDefaultZone"), {},
         [this](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) return Fail(reply);
             state_.defaultZone = FromQt(reply.arguments().value(0).toString());
             AskActiveZones();
         });
}

void FirewalldQuery::AskActiveZones() {
    Call(QString::fromLatin1(kZoneInterface), QStringLiteral("getActiveZones"), {},
         [this](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage) return Fail(reply);
             state_.boundZones = BoundZones(reply, state_.defaultZone);
             if (administrator_) return AskZones();
             state_.status = FirewalldState::Status::Answered;
             const FirewallJudgement cantTell{
                 FirewallVerdict::CantTell,
                 "firewalld shows its zones' settings to administrators only; sudo firewall-cmd "
                 "--list-all-zones shows them"};
             state_.judgement = cantTell;
             for (FirewalldBoundZone& zone : state_.boundZones)
                 zone.judgement = cantTell;
             state_.serviceKnown = FirewalldServiceInstalled();
             Finish(state_);
         });
}

void FirewalldQuery::CallEach(const char* interface, const char* method,
                              const std::vector<std::string>& names,
                              std::function<void(const QString&, const QDBusMessage&)> each,
                              std::function<void()> then) {
    pending_ = static_cast<int>(names.size());
    for (const std::string& name : names) {
        const QString argument = QString::fromStdString(name);
        Call(QString::fromLatin1(interface), QString::fromLatin1(method), {argument},
             [this, argument, each, then](const QDBusMessage& reply) {
                 each(argument, reply);
                 if (running_ && --pending_ == 0) then();
             });
    }
}

void FirewalldQuery::AskZones() {
    std::vector<std::string> names{state_.defaultZone};
    for (const FirewalldBoundZone& zone : state_.boundZones)
        names.push_back(zone.name);
    zones_.clear();
    CallEach(
        kZoneInterface, "getZoneSettings2", names,
        [this](const QString& name, const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) return Fail(reply);
            zones_.push_back(ZoneFromSettings(name, Settings(reply)));
        },
        [this] {
            std::vector<std::string> services{kFirewallServiceName};
            for (const FirewalldZone& zone : zones_)
                for (const std::string& service : zone.services)
                    if (std::find(services.begin(), services.end(), service) == services.end())
                        services.push_back(service);
            AskServices(services);
        });
}

void FirewalldQuery::AskServices(const std::vector<std::string>& names) {
    services_.clear();
    CallEach(
        kMainInterface, "getServiceSettings2", names,
        [this](const QString& service, const QDBusMessage& reply) {
            // A service firewalld does not know (INVALID_SERVICE) allows nothing.
            if (reply.type() == QDBusMessage::ErrorMessage) return;
            services_.push_back(ServiceFromSettings(service, Settings(reply)));
            if (service == QLatin1String(kFirewallServiceName)) state_.serviceKnown = true;
        },
        [this] {
            const auto judge = [this](const std::string& name) {
                for (const FirewalldZone& zone : zones_)
                    if (zone.name == name) return JudgeFirewalldZone(zone, services_);
                return FirewallJudgement{};
            };
            state_.status = FirewalldState::Status::Answered;
            state_.judgement = judge(state_.defaultZone);
            for (FirewalldBoundZone& zone : state_.boundZones)
                zone.judgement = judge(zone.name);
            Finish(state_);
        });
}

}  // namespace kx
