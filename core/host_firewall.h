// Whether a host firewall lets the beacons in (UDP datagrams to port 9021),
// judged from what the firewall tells or what an unprivileged user can read
// of it: firewalld's zone and service settings as its D-Bus API gives them,
// and ufw's files. Plain values in, a verdict with its reason out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// The firewalld service and ufw application profile the package installs.
inline constexpr const char* kFirewallServiceName = "kxnet-finder";

enum class FirewallVerdict { Allowed, NotAllowed, CantTell };

struct FirewallJudgement {
    FirewallVerdict verdict = FirewallVerdict::CantTell;
    std::string why;  // what allows or blocks it, or why it can't be told
};

// "9021", or a range "9000-9100" (firewalld) or "9000:9100" (ufw), or a
// list "80,9021" (ufw), holds `port`; "any" holds every port.
bool PortListHolds(std::string_view ports, std::uint16_t port);

struct FirewalldPort {
    std::string port;      // "9021" or "9000-9100"
    std::string protocol;  // "udp", "tcp", ...
};

// A zone's settings, as getZoneSettings2 gives them.
struct FirewalldZone {
    std::string name;
    std::string target;  // "default", "ACCEPT", "DROP", "%%REJECT%%"
    std::vector<std::string> services;
    std::vector<FirewalldPort> ports;
    std::vector<std::string> protocols;
    std::vector<std::string> richRules;
};

// A service's settings, as getServiceSettings2 gives them.
struct FirewalldService {
    std::string name;
    std::vector<FirewalldPort> ports;
    std::vector<std::string> protocols;
};

// What of the zone lets UDP 9021 in: its target, a protocol, a port or a
// service (`services` holds the definitions firewalld gave; a service of the
// zone without one allows nothing that can be seen). Rich rules are not
// read: with nothing else allowing, they are named as what may still.
FirewallJudgement JudgeFirewalldZone(const FirewalldZone& zone,
                                     std::span<const FirewalldService> services);

// What an unprivileged user can read of ufw; a file that could not be read
// is nothing.
struct UfwFiles {
    std::optional<std::string> conf;       // /etc/ufw/ufw.conf
    std::optional<std::string> defaults;   // /etc/default/ufw
    std::optional<std::string> userRules;  // /etc/ufw/user.rules, root's alone
    bool profileInstalled = false;         // the kxnet-finder application profile
};

struct UfwState {
    bool installed = false;  // ufw.conf is there
    bool enabled = false;    // ENABLED=yes
    std::string defaultInputPolicy;
    bool profileInstalled = false;
    FirewallJudgement judgement;  // when enabled
};

// From ufw.conf's ENABLED, the default input policy and, when they can be
// read, the user rules' tuples, which ufw applies first match first.
UfwState JudgeUfw(const UfwFiles& files);

// The value of `key` in a shell-style settings file (KEY=value or
// KEY="value"), the last one written; nothing when it is not set.
std::optional<std::string> SettingValue(std::string_view text, std::string_view key);

}  // namespace kx
