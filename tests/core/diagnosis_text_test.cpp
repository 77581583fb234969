#include <gtest/gtest.h>

#include "core/diagnosis_text.h"

using namespace kx;

namespace {

DiagnosisFacts QuietSite() {
    DiagnosisFacts facts;
    facts.interfaces = {{1, "lo", {{0x7F000001u, 8}}},
                        {2, "enp3s0", {{0x0A000005u, 24}, {0x0A010005u, 16}}},
                        {3, "wlan0", {}}};
    facts.listening = true;
    facts.firewalld.status = FirewalldState::Status::Answered;
    facts.firewalld.defaultZone = "public";
    facts.firewalld.judgement = {FirewallVerdict::NotAllowed,
                                 "nothing in the zone lets UDP 9021 in"};
    facts.firewalld.serviceKnown = true;
    facts.ufw.installed = true;
    return facts;
}

TEST(DiagnosisText, NothingArrivedBehindFirewalld) {
    EXPECT_EQ(DiagnosisText(QuietSite()),
              "Port 9021: held by this finder, on every IPv4 address of this computer.\n"
              "No datagram to port 9021 has arrived since the finder started. A host firewall "
              "that drops them, devices on another interface or network (a container's or "
              "virtual machine's, for example) or no device sending at all would each explain "
              "that.\n"
              "\n"
              "Interfaces that are up:\n"
              "  lo: 127.0.0.1/8; 0 datagrams to port 9021\n"
              "  enp3s0: 10.0.0.5/24, 10.1.0.5/16; 0 datagrams to port 9021\n"
              "  wlan0: no IPv4 address; 0 datagrams to port 9021\n"
              "\n"
              "Host firewall:\n"
              "  firewalld: running, default zone public: does not let UDP 9021 in (nothing in "
              "the zone lets UDP 9021 in)\n"
              "    to allow it: sudo firewall-cmd --add-service=kxnet-finder\n"
              "    to keep it allowed after a restart: sudo firewall-cmd --permanent "
              "--add-service=kxnet-finder\n"
              "  ufw: not enabled\n"
              "  nftables and iptables rules of their own: can't tell without root (sudo nft "
              "list ruleset shows them)\n");
}

TEST(DiagnosisText, CountsPortAndEachFirewallState) {
    DiagnosisFacts facts = QuietSite();
    facts.datagramsByInterface = {{2, 1}, {7, 4}};
    facts.listening = false;
    facts.firewalld.serviceKnown = false;
    facts.ufw = {.installed = true,
                 .enabled = true,
                 .defaultInputPolicy = "DROP",
                 .profileInstalled = false,
                 .judgement = {FirewallVerdict::CantTell, "its rules can be read only by root"}};
    const std::string text = DiagnosisText(facts);
    for (const char* part : {
             "This finder does not hold UDP port 9021, so it hears nothing: another program may "
             "hold it (sudo ss -ulpn 'sport = :9021' shows which).\n",
             "5 datagrams to port 9021 arrived since the finder started.\n",
             "  enp3s0: 10.0.0.5/24, 10.1.0.5/16; 1 datagram to port 9021\n",
             "  on interfaces that are down or gone: 4 datagrams\n",
             // Without the service installed, firewalld is given the port.
             "    to allow it: sudo firewall-cmd --add-port=9021/udp\n",
             "  ufw: enabled, default incoming policy DROP: can't tell whether it lets UDP 9021 "
             "in (its rules can be read only by root; sudo ufw status verbose shows them)\n"
             "    to allow it: sudo ufw allow 9021/udp\n",
         })
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    EXPECT_EQ(text.find("held by this finder"), std::string::npos);

    using Status = FirewalldState::Status;
    const auto state = [](Status status, const char* zoneOrError = "") {
        FirewalldState s;
        s.status = status;
        (status == Status::NoAnswer ? s.error : s.defaultZone) = zoneOrError;
        s.judgement = {FirewallVerdict::Allowed, "the zone's service kxnet-finder"};
        return s;
    };
    const struct {
        FirewalldState state;
        const char* line;
    } states[] = {
        {state(Status::Asking), "  firewalld: asking it\n"},
        {state(Status::NoBus), "  firewalld: can't tell, the system bus can't be reached\n"},
        {state(Status::NotRunning), "  firewalld: not running\n"},
        {state(Status::NoAnswer, "org.freedesktop.DBus.Error.AccessDenied: no"),
         "  firewalld: running, but it did not answer: org.freedesktop.DBus.Error.AccessDenied: "
         "no\n"},
        {[&] {
             FirewalldState s = state(Status::Answered, "public");
             s.judgement = {FirewallVerdict::CantTell, "administrators only"};
             return s;
         }(),
         "  firewalld: running, default zone public: can't tell whether it lets UDP 9021 in "
         "(administrators only)\n    to allow it: sudo firewall-cmd --add-port=9021/udp\n"},
        {state(Status::Answered, "home"),
         "  firewalld: running, default zone home: lets UDP 9021 in (the zone's service "
         "kxnet-finder)\n  ufw"},
    };
    for (const auto& s : states) {
        facts.firewalld = s.state;
        EXPECT_NE(DiagnosisText(facts).find(s.line), std::string::npos) << s.line;
    }
    facts.ufw = {};
    EXPECT_NE(DiagnosisText(facts).find("  ufw: not installed\n"), std::string::npos);

    // Interfaces bound to another zone are judged by theirs.
    facts.firewalld = state(Status::Answered, "public");
    facts.firewalld.serviceKnown = true;
    facts.firewalld.boundZones = {
        {"drop", {"enp3s0", "enp4s0"}, {FirewallVerdict::NotAllowed, "nothing in the zone"}},
        {"trusted", {"wlan0"}, {FirewallVerdict::Allowed, "the zone's target is ACCEPT"}}};
    EXPECT_NE(DiagnosisText(facts).find(
                  "(the zone's service kxnet-finder)\n"
                  "  firewalld: zone drop of enp3s0, enp4s0: does not let UDP 9021 in (nothing in "
                  "the zone)\n"
                  "    to allow it: sudo firewall-cmd --zone=drop --add-service=kxnet-finder\n"
                  "    to keep it allowed after a restart: sudo firewall-cmd --permanent "
                  "--zone=drop --add-service=kxnet-finder\n"
                  "  firewalld: zone trusted of wlan0: lets UDP 9021 in (the zone's target is "
                  "ACCEPT)\n"),
              std::string::npos)
        << DiagnosisText(facts);
}

}  // namespace
