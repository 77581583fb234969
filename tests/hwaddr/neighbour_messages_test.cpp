// The rtnetlink messages the hardware-address query reads, as byte fixtures:
// well-formed kernel answers, answers about something else, and messages
// with short bodies, attributes of the wrong size, attributes that run past
// the message's end or claim less than their own header. The buffers are
// exactly as long as the messages, so that AddressSanitizer sees any read
// beyond them.
#include "net/neighbour_messages.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/netlink_socket.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Attribute {
    std::uint16_t type;
    Bytes data;
};

// One message as the kernel lays it out: header, body, aligned attributes.
class Message {
public:
    template <typename Body>
    Message(std::uint16_t type, const Body& body, const std::vector<Attribute>& attributes) {
        NetlinkRequest request(type, 0, &body, sizeof body);
        for (const Attribute& a : attributes)
            request.AddAttribute(a.type, a.data.data(), a.data.size());
        const auto bytes = request.Bytes();
        bytes_.assign(bytes.begin(), bytes.end());
    }

    // The message cut to `length` bytes, its header saying so.
    Message& CutTo(std::size_t length) {
        bytes_.resize(length);
        header().nlmsg_len = static_cast<std::uint32_t>(length);
        return *this;
    }
    // Sets the length field of the attribute that starts at `offset`.
    Message& AttributeLength(std::size_t offset, std::uint16_t length) {
        std::memcpy(bytes_.data() + offset, &length, sizeof length);
        return *this;
    }
    std::size_t size() const { return bytes_.size(); }
    const nlmsghdr& header() const { return *reinterpret_cast<const nlmsghdr*>(bytes_.data()); }

private:
    nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    std::vector<std::byte> bytes_;
};

Bytes U32(std::uint32_t value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- neighbour messages -------------------------------------------------------

constexpr int kIndex = 3;
const Bytes kAddress = {10, 0, 0, 5};
const Bytes kMac = {0x00, 0x16, 0x42, 0x01, 0x02, 0x05};

in_addr Address() {
    in_addr address{};
    std::memcpy(&address, kAddress.data(), 4);
    return address;
}

Message Neighbour(std::uint16_t state, std::vector<Attribute> attributes,
                  std::uint16_t type = RTM_NEWNEIGH, int index = kIndex,
                  unsigned char family = AF_INET) {
    ndmsg body{};
    body.ndm_family = family;
    body.ndm_ifindex = index;
    body.ndm_state = state;
    return Message(type, body, attributes);
}

Message Reachable(std::vector<Attribute> attributes) {
    return Neighbour(NUD_REACHABLE, attributes);
}

// Where the attributes of a neighbour message begin.
constexpr std::size_t kNeighbourAttributes = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ndmsg)));

std::string Shown(const std::optional<NeighbourEntry>& entry) {
    if (!entry) return "about another entry";
    switch (entry->state) {
        case EntryState::Pending: return "pending";
        case EntryState::Failed: return "failed";
        case EntryState::Valid: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "valid %02X-%02X-%02X-%02X-%02X-%02X", entry->mac[0],
                  entry->mac[1], entry->mac[2], entry->mac[3], entry->mac[4], entry->mac[5]);
    return text;
}

TEST(NeighbourMessages, TellTheEntryOrNothing) {
    const std::string valid = "valid 00-16-42-01-02-05";
    const struct Case {
        const char* what;
        Message message;
        std::string expected;
    } cases[] = {
        {"reachable", Reachable({{NDA_DST, kAddress}, {NDA_LLADDR, kMac}}), valid},
        {"stale", Neighbour(NUD_STALE, {{NDA_DST, kAddress}, {NDA_LLADDR, kMac}}), valid},
        {"permanent, address after",
         Neighbour(NUD_PERMANENT, {{NDA_LLADDR, kMac}, {NDA_DST, kAddress}}), valid},
        {"failed", Neighbour(NUD_FAILED, {{NDA_DST, kAddress}}), "failed"},
        {"incomplete", Neighbour(NUD_INCOMPLETE, {{NDA_DST, kAddress}}), "pending"},
        {"deleted",
         Neighbour(NUD_REACHABLE, {{NDA_DST, kAddress}, {NDA_LLADDR, kMac}}, RTM_DELNEIGH),
         "pending"},
        {"reachable, 5-byte hardware address",
         Reachable({{NDA_DST, kAddress}, {NDA_LLADDR, Bytes(5, 1)}}), "pending"},
        {"reachable, no hardware address", Reachable({{NDA_DST, kAddress}}), "pending"},
        {"another interface", Neighbour(NUD_REACHABLE, {{NDA_DST, kAddress}}, RTM_NEWNEIGH, 4),
         "about another entry"},
        {"another address", Reachable({{NDA_DST, {10, 0, 0, 6}}, {NDA_LLADDR, kMac}}),
         "about another entry"},
        {"IPv6", Neighbour(NUD_REACHABLE, {{NDA_DST, kAddress}}, RTM_NEWNEIGH, kIndex, AF_INET6),
         "about another entry"},
        {"no destination", Reachable({{NDA_LLADDR, kMac}}), "about another entry"},
        {"3-byte destination", Reachable({{NDA_DST, {10, 0, 0}}, {NDA_LLADDR, kMac}}),
         "about another entry"},
        {"not a neighbour message", Neighbour(NUD_REACHABLE, {{NDA_DST, kAddress}}, RTM_NEWLINK),
         "about another entry"},
        {"body cut short", Reachable({{NDA_DST, kAddress}}).CutTo(NLMSG_LENGTH(sizeof(ndmsg)) - 1),
         "about another entry"},
        {"header alone", Reachable({}).CutTo(NLMSG_HDRLEN), "about another entry"},
        // The hardware address runs past the message's end: it is not read.
        {"last attribute cut short",
         Reachable({{NDA_DST, kAddress}, {NDA_LLADDR, kMac}}).CutTo(kNeighbourAttributes + 8 + 8),
         "pending"},
        {"attribute longer than the message",
         Reachable({{NDA_DST, kAddress}, {NDA_LLADDR, kMac}})
             .AttributeLength(kNeighbourAttributes + 8, 200),
         "pending"},
        // An attribute shorter than its own header ends the walk.
        {"attribute of length 2",
         Reachable({{NDA_DST, kAddress}, {NDA_LLADDR, kMac}})
             .AttributeLength(kNeighbourAttributes, 2),
         "about another entry"},
        {"attribute of length 0",
         Reachable({{NDA_LLADDR, kMac}, {NDA_DST, kAddress}})
             .AttributeLength(kNeighbourAttributes, 0),
         "about another entry"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shown(NeighbourEntryOf(c.message.header(), kIndex, Address())), c.expected)
            << c.what;
}

// ---- route replies -------------------------------------------------------------

Message Route(unsigned char type, std::vector<Attribute> attributes,
              std::uint16_t messageType = RTM_NEWROUTE) {
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = 32;
    body.rtm_type = type;
    return Message(messageType, body, attributes);
}

TEST(RouteReplies, GiveTheDirectInterfaceOnly) {
    constexpr int kNone = -1;
    const struct Case {
        const char* what;
        Message reply;
        int expected;
    } cases[] = {
        {"on link", Route(RTN_UNICAST, {{RTA_DST, kAddress}, {RTA_OIF, U32(4)}}), 4},
        {"through a gateway", Route(RTN_UNICAST, {{RTA_OIF, U32(4)}, {RTA_GATEWAY, {10, 0, 0, 1}}}),
         kNone},
        {"through a gateway of another family",
         Route(RTN_UNICAST, {{RTA_OIF, U32(4)}, {RTA_VIA, Bytes(6)}}), kNone},
        {"multipath", Route(RTN_UNICAST, {{RTA_OIF, U32(4)}, {RTA_MULTIPATH, Bytes(8)}}), kNone},
        {"our own address", Route(RTN_LOCAL, {{RTA_OIF, U32(1)}}), kNone},
        {"broadcast", Route(RTN_BROADCAST, {{RTA_OIF, U32(4)}}), kNone},
        {"unreachable", Route(RTN_UNREACHABLE, {}), kNone},
        {"no interface", Route(RTN_UNICAST, {{RTA_DST, kAddress}}), kNone},
        {"2-byte interface", Route(RTN_UNICAST, {{RTA_OIF, {4, 0}}}), kNone},
        {"interface 0", Route(RTN_UNICAST, {{RTA_OIF, U32(0)}}), kNone},
        {"interface beyond int", Route(RTN_UNICAST, {{RTA_OIF, U32(0x80000000U)}}), kNone},
        {"an error reply", Route(RTN_UNICAST, {{RTA_OIF, U32(4)}}, NLMSG_ERROR), kNone},
        {"body cut short", Route(RTN_UNICAST, {}).CutTo(NLMSG_LENGTH(sizeof(rtmsg)) - 4), kNone},
        {"interface cut short",
         Route(RTN_UNICAST, {{RTA_OIF, U32(4)}}).CutTo(NLMSG_LENGTH(sizeof(rtmsg)) + 6), kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DirectInterfaceOfRoute(c.reply.header()).value_or(kNone), c.expected) << c.what;
}

// ---- link replies ----------------------------------------------------------------

constexpr int kLink = 4;
constexpr unsigned kUp = IFF_UP | IFF_LOWER_UP | IFF_BROADCAST | IFF_MULTICAST;

Message Link(unsigned flags, std::vector<Attribute> attributes, int index = kLink) {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_type = ARPHRD_ETHER;
    body.ifi_index = index;
    body.ifi_flags = flags;
    return Message(RTM_NEWLINK, body, attributes);
}

TEST(LinkReplies, NameAnInterfaceThatCanReachANeighbourNow) {
    const std::string kNone = "(none)";
    const Attribute name{IFLA_IFNAME, Text(std::string("veth0") + '\0')};
    const Attribute address{IFLA_ADDRESS, kMac};
    const auto operstate = [](std::uint8_t state) { return Attribute{IFLA_OPERSTATE, {state}}; };
    const struct Case {
        const char* what;
        Message reply;
        std::string expected;
    } cases[] = {
        {"up", Link(kUp, {name, address, operstate(IF_OPER_UP)}), "veth0"},
        {"operational state unknown", Link(kUp, {name, address, operstate(IF_OPER_UNKNOWN)}),
         "veth0"},
        {"no operational state", Link(kUp, {name, address}), "veth0"},
        // The message ends with the name's last letter: no NUL, no padding.
        {"name without its NUL",
         Link(kUp, {address, {IFLA_IFNAME, Text("veth0")}})
             .CutTo(NLMSG_LENGTH(sizeof(ifinfomsg)) + 12 + 4 + 5),
         "veth0"},
        {"operationally down", Link(kUp, {name, address, operstate(IF_OPER_DOWN)}), kNone},
        {"administratively down", Link(kUp & ~IFF_UP, {name, address}), kNone},
        {"no carrier", Link(kUp & ~IFF_LOWER_UP, {name, address}), kNone},
        {"loopback", Link(kUp | IFF_LOOPBACK, {name, address}), kNone},
        {"no ARP", Link(kUp | IFF_NOARP, {name, address}), kNone},
        {"no hardware address (a tunnel)", Link(kUp, {name}), kNone},
        {"8-byte hardware address", Link(kUp, {name, {IFLA_ADDRESS, Bytes(8, 1)}}), kNone},
        {"no name", Link(kUp, {address}), kNone},
        {"empty name", Link(kUp, {{IFLA_IFNAME, {}}, address}), kNone},
        {"another interface", Link(kUp, {name, address}, kLink + 1), kNone},
        {"body cut short", Link(kUp, {}).CutTo(NLMSG_LENGTH(sizeof(ifinfomsg)) - 1), kNone},
        // The name runs past the message's end: it is not read.
        {"name cut short",
         Link(kUp, {address, name}).CutTo(NLMSG_LENGTH(sizeof(ifinfomsg)) + 12 + 6), kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArpInterfaceOfLink(c.reply.header(), kLink).value_or(kNone), c.expected)
            << c.what;
}

// ---- datagrams -------------------------------------------------------------------

TEST(NetlinkDatagrams, AreWalkedMessageByMessageUpToTheFirstBrokenOne) {
    const Message first = Reachable({{NDA_DST, kAddress}, {NDA_LLADDR, kMac}});
    const Message second = Neighbour(NUD_FAILED, {{NDA_DST, kAddress}});
    std::vector<std::byte> datagram;
    for (const Message* m : {&first, &second}) {
        const auto* bytes = reinterpret_cast<const std::byte*>(&m->header());
        datagram.insert(datagram.end(), bytes, bytes + m->size());
    }
    const auto walk = [](std::span<const std::byte> bytes) {
        std::vector<std::string> seen;
        ForEachMessage(bytes, [&](const nlmsghdr& message) {
            seen.push_back(Shown(NeighbourEntryOf(message, kIndex, Address())));
        });
        return seen;
    };
    EXPECT_EQ(walk(datagram), (std::vector<std::string>{"valid 00-16-42-01-02-05", "failed"}));
    // The second message cut short, then a header that claims more than is there.
    EXPECT_EQ(walk(std::span(datagram).first(datagram.size() - 1)),
              (std::vector<std::string>{"valid 00-16-42-01-02-05"}));
    EXPECT_EQ(walk(std::span(datagram).first(NLMSG_HDRLEN - 1)), std::vector<std::string>{});
    EXPECT_EQ(walk({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace kx
