// What firewalld says of the beacon port, through its D-Bus API on the
// system bus: whether it runs, its default zone, that zone's settings and
// the definitions of the zone's services, and whether it knows the
// kxnet-finder service, and the same for each zone that interfaces are
// bound to (NetworkManager binds them). Zone and service settings are polkit's
// "config.info", which firewalld lets an administrator see and for anyone
// else asks the desktop for an administrator's password: so only root asks
// for them, and for another user the verdict is that it can't be told
// (getDefaultZone is "info", open to all). Every call is asynchronous, so a slow firewalld
// never holds the window; the bus itself is probed first (within 500 ms),
// since Qt's connection to it would wait on a wedged one.
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "core/diagnosis_text.h"
#include "core/host_firewall.h"
#include "startup/session_bus_probe.h"

namespace kx {

class FirewalldQuery : public QObject {
public:
    // `answered` runs on this thread with each query's outcome.
    // `administrator`: whether to ask for the zone's settings (default: when
    // running as root).
    explicit FirewalldQuery(std::function<void(const FirewalldState&)> answered,
                            std::optional<bool> administrator = std::nullopt);

    // Asks again; nothing while a query still runs.
    void Start();
    bool Running() const { return running_; }

    static constexpr const char* kName = "org.fedoraproject.FirewallD1";

private:
    void Call(const QString& interface, const QString& method, const QVariantList& arguments,
              std::function<void(const QDBusMessage&)> then);
    // `method` asked for each of `names` at once: each reply to `each`, then
    // `then` once all are in (unless one ended the query).
    void CallEach(const char* interface, const char* method, const std::vector<std::string>& names,
                  std::function<void(const QString&, const QDBusMessage&)> each,
                  std::function<void()> then);
    void Finish(FirewalldState state);
    void Fail(const QDBusMessage& reply);
    void AskDefaultZone();
    void AskActiveZones();
    void AskZones();
    void AskServices(const std::vector<std::string>& names);

    std::function<void(const FirewalldState&)> answered_;
    bool administrator_ = false;
    bool running_ = false;
    std::optional<BusAnswer> bus_;  // the system bus's probe
    FirewalldState state_;
    std::vector<FirewalldZone> zones_;
    std::vector<FirewalldService> services_;
    int pending_ = 0;          // replies still awaited of the step in hand
    unsigned generation_ = 0;  // replies of an abandoned query are dropped
};

// A reply's a{sv} settings as firewalld's getZoneSettings2 and
// getServiceSettings2 give them; keys left out (firewalld omits empty
// ones) stay empty.
FirewalldZone ZoneFromSettings(const QString& name, const QVariantMap& settings);
// getActiveZones' a{sa{sas}}: the zones other than `defaultZone` that hold
// interfaces (a zone bound to source addresses alone is left out).
std::vector<FirewalldBoundZone> BoundZones(const QDBusMessage& reply,
                                           const std::string& defaultZone);
FirewalldService ServiceFromSettings(const QString& name, const QVariantMap& settings);

// Whether the package's firewalld service file is where firewalld reads it,
// for a user who can't ask firewalld itself.
bool FirewalldServiceInstalled();

}  // namespace kx
