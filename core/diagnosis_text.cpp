#include "core/diagnosis_text.h"

#include <numeric>

namespace kx {

namespace {

std::string Count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Arrivals(const DiagnosisFacts& facts) {
    const std::uint64_t total = std::accumulate(
        facts.datagramsByInterface.begin(), facts.datagramsByInterface.end(), std::uint64_t{0},
        [](std::uint64_t sum, const auto& i) { return sum + i.second; });
    std::string text;
    if (!facts.listening)
        text +=
            "This finder does not hold UDP port 9021, so it hears nothing: another program "
            "may hold it (sudo ss -ulpn 'sport = :9021' shows which).\n";
    else
        text += "Port 9021: held by this finder, on every IPv4 address of this computer.\n";
    if (total == 0)
        text +=
            "No datagram to port 9021 has arrived since the finder started. A host firewall "
            "that drops them, devices on another interface or network (a container's or "
            "virtual machine's, for example) or no device sending at all would each "
            "explain that.\n";
    else
        text += Count(total, "datagram", "datagrams") +
                " to port 9021 arrived since the finder started.\n";
    return text;
}

std::string Interfaces(const DiagnosisFacts& facts) {
    std::string text = "\nInterfaces that are up:\n";
    if (facts.interfaces.empty()) text += "  none\n";
    std::uint64_t elsewhere = 0;
    for (const auto& [index, count] : facts.datagramsByInterface) {
        bool listed = false;
        for (const InterfaceState& i : facts.interfaces)
            listed = listed || i.index == index;
        if (!listed) elsewhere += count;
    }
    for (const InterfaceState& i : facts.interfaces) {
        const auto count = facts.datagramsByInterface.find(i.index);
        text += "  " + i.name + ": " +
                (i.networks.empty() ? std::string("no IPv4 address") : NetworksText(i.networks)) +
                "; " +
                Count(count == facts.datagramsByInterface.end() ? 0 : count->second,
                      "datagram to port 9021", "datagrams to port 9021") +
                "\n";
    }
    if (elsewhere > 0)
        text +=
            "  on interfaces that are down or gone: " + Count(elsewhere, "datagram", "datagrams") +
            "\n";
    return text;
}

// One zone's verdict, with the commands that would let the beacons in.
std::string FirewalldZoneText(const FirewalldState& state, const std::string& which,
                              const std::string& zoneOption, const FirewallJudgement& judgement) {
    std::string text = "  firewalld: " + which + ": ";
    if (judgement.verdict == FirewallVerdict::Allowed)
        return text + "lets UDP 9021 in (" + judgement.why + ")\n";
    text += judgement.verdict == FirewallVerdict::CantTell
                ? "can't tell whether it lets UDP 9021 in ("
                : "does not let UDP 9021 in (";
    text += judgement.why + ")\n";
    const std::string what =
        zoneOption + (state.serviceKnown ? std::string("--add-service=") + kFirewallServiceName
                                         : std::string("--add-port=9021/udp"));
    text += "    to allow it: sudo firewall-cmd " + what + "\n";
    text += "    to keep it allowed after a restart: sudo firewall-cmd --permanent " + what + "\n";
    return text;
}

std::string Firewalld(const FirewalldState& state) {
    using Status = FirewalldState::Status;
    switch (state.status) {
        case Status::Asking: return "  firewalld: asking it\n";
        case Status::NoBus: return "  firewalld: can't tell, the system bus can't be reached\n";
        case Status::NotRunning: return "  firewalld: not running\n";
        case Status::NoAnswer:
            return "  firewalld: running, but it did not answer: " + state.error + "\n";
        case Status::Answered: break;
    }
    std::string text =
        FirewalldZoneText(state, "running, default zone " + state.defaultZone, "", state.judgement);
    for (const FirewalldBoundZone& zone : state.boundZones) {
        std::string interfaces;
        for (const std::string& name : zone.interfaces)
            interfaces += (interfaces.empty() ? "" : ", ") + name;
        text += FirewalldZoneText(state, "zone " + zone.name + " of " + interfaces,
                                  "--zone=" + zone.name + " ", zone.judgement);
    }
    return text;
}

std::string Ufw(const UfwState& state) {
    if (!state.installed) return "  ufw: not installed\n";
    if (!state.enabled) return "  ufw: not enabled\n";
    std::string text = "  ufw: enabled";
    if (!state.defaultInputPolicy.empty())
        text += ", default incoming policy " + state.defaultInputPolicy;
    // Without the profile installed, ufw knows no "kxnet-finder".
    const std::string allow = std::string("    to allow it: sudo ufw allow ") +
                              (state.profileInstalled ? kFirewallServiceName : "9021/udp") + "\n";
    switch (state.judgement.verdict) {
        case FirewallVerdict::Allowed:
            return text + ": lets UDP 9021 in (" + state.judgement.why + ")\n";
        case FirewallVerdict::NotAllowed:
            return text + ": does not let UDP 9021 in (" + state.judgement.why + ")\n" + allow;
        case FirewallVerdict::CantTell: break;
    }
    return text + ": can't tell whether it lets UDP 9021 in (" + state.judgement.why +
           "; sudo ufw status verbose shows them)\n" + allow;
}

}  // namespace

std::string DiagnosisText(const DiagnosisFacts& facts) {
    std::string text = Arrivals(facts) + Interfaces(facts);
    text += "\nHost firewall:\n";
    text += Firewalld(facts.firewalld);
    text += Ufw(facts.ufw);
    text +=
        "  nftables and iptables rules of their own: can't tell without root "
        "(sudo nft list ruleset shows them)\n";
    return text;
}

}  // namespace kx
