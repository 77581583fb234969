// Whether a host firewall lets the beacons in, from what firewalld answered
// (the replies recorded from Debian 12's firewalld 1.3.3 over D-Bus) and
// from ufw's files (their tuples as ufw 0.36.2 writes them).
#include <gtest/gtest.h>

#include <vector>

#include "core/host_firewall.h"

using namespace kx;

namespace {

// getZoneSettings2("public") of a fresh firewalld, and the same after
// firewall-cmd --add-service=kxnet-finder.
FirewalldZone Zone(const char* name, const char* target = "default") {
    FirewalldZone zone;
    zone.name = name;
    zone.target = target;
    return zone;
}

FirewalldZone PublicZone() {
    FirewalldZone zone = Zone("public");
    zone.services = {"ssh", "dhcpv6-client"};
    return zone;
}

FirewalldService Service(const char* name, const char* port, const char* protocol) {
    FirewalldService service;
    service.name = name;
    service.ports = {{port, protocol}};
    return service;
}

// getServiceSettings2 of the services involved.
const std::vector<FirewalldService> kServices{
    Service("ssh", "22", "tcp"),
    Service("dhcpv6-client", "546", "udp"),
    Service("kxnet-finder", "9021", "udp"),
};

TEST(HostFirewall, PortSpecsOfBothFirewalls) {
    const struct {
        const char* ports;
        bool holds;
    } cases[] = {
        {"9021", true},      {"9020", false},       {"9000-9100", true}, {"9022-9100", false},
        {"9000:9021", true}, {"80,443,9021", true}, {"80,443", false},   {"any", true},
        {"", false},         {"90210", false},      {"-9021", false},    {"9021-", false},
        {"9021x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortListHolds(c.ports, 9021), c.holds) << c.ports;
}

TEST(HostFirewall, FirewalldZoneAllowsBeaconsThroughTargetProtocolPortOrService) {
    const auto judge = [](const FirewalldZone& zone) {
        return JudgeFirewalldZone(zone, kServices);
    };
    const FirewallJudgement fresh = judge(PublicZone());
    EXPECT_EQ(fresh.verdict, FirewallVerdict::NotAllowed);
    EXPECT_EQ(fresh.why, "nothing in the zone lets UDP 9021 in");

    FirewalldZone zone = PublicZone();
    zone.services.push_back("kxnet-finder");
    EXPECT_EQ(judge(zone).verdict, FirewallVerdict::Allowed);
    EXPECT_EQ(judge(zone).why, "the zone's service kxnet-finder");

    FirewalldZone ports = Zone("z");
    ports.ports = {{"9021", "tcp"}, {"9000-9100", "udp"}};
    FirewalldZone protocols = Zone("z");
    protocols.protocols = {"udp"};
    FirewalldZone unknownService = Zone("z");
    unknownService.services = {"unknown"};
    FirewalldZone richRule = Zone("z");
    richRule.richRules = {"rule port port=\"9021\" protocol=\"udp\" accept"};
    const struct {
        FirewalldZone zone;
        FirewallVerdict verdict;
        const char* why;
    } cases[] = {
        {Zone("trusted", "ACCEPT"), FirewallVerdict::Allowed, "the zone's target is ACCEPT"},
        {Zone("drop", "DROP"), FirewallVerdict::NotAllowed, "nothing in the zone lets UDP 9021 in"},
        {ports, FirewallVerdict::Allowed, "the zone's port 9000-9100/udp"},
        {protocols, FirewallVerdict::Allowed, "the zone allows the protocol udp"},
        // A service firewalld gave no definition of allows nothing seen.
        {unknownService, FirewallVerdict::NotAllowed, "nothing in the zone lets UDP 9021 in"},
        {richRule, FirewallVerdict::NotAllowed,
         "nothing in the zone lets UDP 9021 in but perhaps one of its 1 rich rule, which are not "
         "read here"},
    };
    for (const auto& c : cases) {
        const FirewallJudgement j = judge(c.zone);
        EXPECT_EQ(j.verdict, c.verdict) << c.why;
        EXPECT_EQ(j.why, c.why);
    }
}

TEST(HostFirewall, UfwFromItsFilesFirstRuleFirst) {
    const std::string head = "*filter\n:ufw-user-input - [0:0]\n### RULES ###\n\n";
    // user.rules' lines for these rules, each after its tuple comment.
    const auto tuples = [](std::initializer_list<const char*> rules) {
        std::string text;
        for (const char* rule : rules) {
            text += "### tuple ### ";
            text += rule;
        }
        return text;
    };
    const struct {
        const char* name;
        std::optional<std::string> tuples;  // nothing: user.rules unreadable
        const char* policy;
        FirewallVerdict verdict;
        const char* why;
    } cases[] = {
        {"rules unreadable", std::nullopt, "DROP", FirewallVerdict::CantTell,
         "its rules can be read only by root"},
        {"no rule", "", "DROP", FirewallVerdict::NotAllowed,
         "no rule lets UDP 9021 in, and the default incoming policy is drop"},
        {"accept policy", "", "ACCEPT", FirewallVerdict::Allowed,
         "its default incoming policy is accept"},
        {"sudo ufw allow kxnet-finder",
         tuples({"allow udp 9021 0.0.0.0/0 any 0.0.0.0/0 kxnet-finder - in\n"
                 "-A ufw-user-input -p udp --dport 9021 -j ACCEPT\n"}),
         "DROP", FirewallVerdict::Allowed, "the rule for kxnet-finder lets it in"},
        {"sudo ufw allow 9000:9100/udp",
         tuples({"allow udp 9000:9100 0.0.0.0/0 any 0.0.0.0/0 in\n"}), "DROP",
         FirewallVerdict::Allowed, "a rule lets it in"},
        {"a deny before an allow",
         tuples({"deny udp 9021 0.0.0.0/0 any 10.0.0.0/8 in_eth0\n",
                 "allow udp 9021 0.0.0.0/0 any 0.0.0.0/0 in\n"}),
         "DROP", FirewallVerdict::NotAllowed, "a rule denies it from 10.0.0.0/8 on eth0"},
        {"tcp, outgoing and routed rules pass by",
         tuples({"allow tcp 9021 0.0.0.0/0 any 0.0.0.0/0 in\n",
                 "allow udp 9021 0.0.0.0/0 any 0.0.0.0/0 out\n",
                 "route:allow udp 9021 0.0.0.0/0 any 0.0.0.0/0 in\n",
                 "allow_log any any 0.0.0.0/0 any 192.168.1.0/24 in comment=6c616e\n"}),
         "DROP", FirewallVerdict::Allowed, "a rule lets it in from 192.168.1.0/24 only"},
        {"a rule for another source port", tuples({"allow udp 9021 0.0.0.0/0 53 0.0.0.0/0 in\n"}),
         "DROP", FirewallVerdict::NotAllowed,
         "no rule lets UDP 9021 in, and the default incoming policy is drop"},
    };
    for (const auto& c : cases) {
        UfwFiles files;
        files.conf = "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n";
        files.defaults = std::string("IPV6=yes\nDEFAULT_INPUT_POLICY=\"") + c.policy + "\"\n";
        if (c.tuples) files.userRules = head + *c.tuples;
        const UfwState state = JudgeUfw(files);
        EXPECT_TRUE(state.installed && state.enabled) << c.name;
        EXPECT_EQ(state.defaultInputPolicy, c.policy) << c.name;
        EXPECT_EQ(state.judgement.verdict, c.verdict) << c.name;
        EXPECT_EQ(state.judgement.why, c.why) << c.name;
    }
    UfwFiles disabled;
    disabled.conf = "ENABLED=no\n";
    EXPECT_FALSE(JudgeUfw(disabled).enabled);
    EXPECT_FALSE(JudgeUfw({}).installed);
}

TEST(HostFirewall, SettingValuesAsShellFilesWriteThem) {
    const std::string text =
        "# ENABLED=yes in a comment\n  ENABLED=no\nENABLEDX=yes\nA='1 2'\r\n"
        "ENABLED=yes \n";
    EXPECT_EQ(SettingValue(text, "ENABLED"), "yes") << "the last one written";
    EXPECT_EQ(SettingValue(text, "A"), "1 2");
    EXPECT_EQ(SettingValue(text, "B"), std::nullopt);
}

}  // namespace
