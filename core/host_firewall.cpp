#include "core/host_firewall.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/beacon.h"

namespace kx {

namespace {

bool Contains(std::span<const std::string> words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<unsigned> Number(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end - start));
        at = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

bool PortsAllowBeacons(std::span<const FirewalldPort> ports, std::string* which) {
    for (const FirewalldPort& port : ports) {
        if (port.protocol != "udp" || !PortListHolds(port.port, kBeaconPort)) continue;
        if (which) *which = port.port + "/" + port.protocol;
        return true;
    }
    return false;
}

}  // namespace

bool PortListHolds(std::string_view ports, std::uint16_t port) {
    for (const std::string_view item : Split(ports, ',')) {
        if (item == "any") return true;
        const std::size_t dash = item.find_first_of("-:");
        const auto first = Number(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : Number(item.substr(dash + 1));
        if (first && last && *first <= port && port <= *last) return true;
    }
    return false;
}

FirewallJudgement JudgeFirewalldZone(const FirewalldZone& zone,
                                     std::span<const FirewalldService> services) {
    const auto allowed = [](std::string why) {
        return FirewallJudgement{FirewallVerdict::Allowed, std::move(why)};
    };
    if (zone.target == "ACCEPT") return allowed("the zone's target is ACCEPT");
    if (Contains(zone.protocols, "udp")) return allowed("the zone allows the protocol udp");
    std::string port;
    if (PortsAllowBeacons(zone.ports, &port)) return allowed("the zone's port " + port);
    for (const std::string& name : zone.services) {
        const auto service = std::find_if(services.begin(), services.end(),
                                          [&](const auto& s) { return s.name == name; });
        if (service == services.end()) continue;
        if (Contains(service->protocols, "udp") || PortsAllowBeacons(service->ports, nullptr))
            return allowed("the zone's service " + name);
    }
    std::string why = "nothing in the zone lets UDP 9021 in";
    if (!zone.richRules.empty())
        why += " but perhaps one of its " + std::to_string(zone.richRules.size()) +
               (zone.richRules.size() == 1 ? " rich rule" : " rich rules") +
               ", which are not read here";
    return {FirewallVerdict::NotAllowed, why};
}

std::optional<std::string> SettingValue(std::string_view text, std::string_view key) {
    std::optional<std::string> value;
    for (std::string_view line : Split(text, '\n')) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        line.remove_prefix(start);
        if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
        std::string_view v = line.substr(key.size() + 1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
            v.remove_suffix(1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        value = std::string(v);
    }
    return value;
}

namespace {

// The first of ufw's user rules that an incoming beacon meets: its tuple
// lines read "action protocol dport dst sport src [dapp sapp] direction".
std::optional<FirewallJudgement> FirstUfwRule(std::string_view rules) {
    for (std::string_view line : Split(rules, '\n')) {
        constexpr std::string_view kTuple = "### tuple ###";
        if (!line.starts_with(kTuple)) continue;
        line.remove_prefix(kTuple.size());
        if (const std::size_t comment = line.find(" comment="); comment != std::string_view::npos)
            line = line.substr(0, comment);
        const std::vector<std::string_view> f = Words(line);
        if (f.size() != 7 && f.size() != 9) continue;
        std::string_view action = f[0];
        if (action.find(':') != std::string_view::npos) continue;  // a route rule forwards
        action = action.substr(0, action.find('_'));               // "allow_log"
        const std::string_view direction = f.back();
        if (direction != "in" && !direction.starts_with("in_")) continue;
        if ((f[1] != "udp" && f[1] != "any") || !PortListHolds(f[2], kBeaconPort) ||
            !PortListHolds(f[4], kBeaconPort))
            continue;
        std::string limits;
        if (f[5] != "0.0.0.0/0") limits += " from " + std::string(f[5]);
        if (f[3] != "0.0.0.0/0") limits += " to " + std::string(f[3]);
        if (direction != "in") limits += " on " + std::string(direction.substr(3));
        const std::string rule =
            f.size() == 9 && f[6] != "-" ? "the rule for " + std::string(f[6]) : "a rule";
        if (action == "allow" || action == "limit")
            return FirewallJudgement{
                FirewallVerdict::Allowed,
                rule + " lets it in" + (limits.empty() ? "" : limits + " only")};
        return FirewallJudgement{
            FirewallVerdict::NotAllowed,
            rule + " " + (action == "reject" ? "rejects" : "denies") + " it" + limits};
    }
    return std::nullopt;
}

}  // namespace

UfwState JudgeUfw(const UfwFiles& files) {
    UfwState state;
    state.installed = files.conf.has_value();
    state.profileInstalled = files.profileInstalled;
    if (!state.installed) return state;
    state.enabled = SettingValue(*files.conf, "ENABLED").value_or("no") == "yes";
    if (files.defaults)
        state.defaultInputPolicy =
            SettingValue(*files.defaults, "DEFAULT_INPUT_POLICY").value_or("");
    std::string policy = state.defaultInputPolicy;
    std::transform(policy.begin(), policy.end(), policy.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!files.userRules) {
        state.judgement = {FirewallVerdict::CantTell, "its rules can be read only by root"};
        return state;
    }
    if (auto first = FirstUfwRule(*files.userRules)) {
        state.judgement = std::move(*first);
    } else if (policy == "accept") {
        state.judgement = {FirewallVerdict::Allowed, "its default incoming policy is accept"};
    } else {
        state.judgement = {FirewallVerdict::NotAllowed,
                           "no rule lets UDP 9021 in, and the default incoming policy is " +
                               (policy.empty() ? std::string("not known") : policy)};
    }
    return state;
}

}  // namespace kx
