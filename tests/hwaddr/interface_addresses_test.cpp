// The interfaces' IPv4 addresses: rtnetlink messages parsed from byte
// fixtures, and one real dump, which needs no privileges.
#include "net/interface_addresses.h"

#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace kx {
namespace {

struct Attribute {
    std::uint16_t type;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::byte> Message(std::uint16_t type, std::uint8_t family, std::uint8_t prefix,
                               unsigned index, const std::vector<Attribute>& attributes) {
    ifaddrmsg body{};
    body.ifa_family = family;
    body.ifa_prefixlen = prefix;
    body.ifa_index = index;
    NetlinkRequest message(type, 0, &body, sizeof body);
    for (const Attribute& a : attributes)
        message.AddAttribute(a.type, a.bytes.data(), a.bytes.size());
    const auto bytes = message.Bytes();
    return {bytes.begin(), bytes.end()};
}

std::optional<InterfaceAddress> Parse(std::vector<std::byte> bytes) {
    return ParseAddressMessage(*reinterpret_cast<const nlmsghdr*>(bytes.data()));
}

TEST(InterfaceAddresses, ParsesTheLocalAddressOfIpv4MessagesOnly) {
    const Attribute local{IFA_LOCAL, {10, 0, 0, 5}};
    const Attribute peer{IFA_ADDRESS, {10, 0, 0, 1}};
    const struct {
        const char* what;
        std::vector<std::byte> message;
        std::optional<InterfaceAddress> parsed;
    } cases[] = {
        {"local and peer", Message(RTM_NEWADDR, AF_INET, 24, 3, {peer, local}),
         InterfaceAddress{3, {0x0A000005u, 24}}},
        {"address alone", Message(RTM_NEWADDR, AF_INET, 16, 7, {peer}),
         InterfaceAddress{7, {0x0A000001u, 16}}},
        {"a local of the wrong size",
         Message(RTM_NEWADDR, AF_INET, 24, 3, {{IFA_LOCAL, {10, 0, 0, 5, 0}}, peer}),
         InterfaceAddress{3, {0x0A000001u, 24}}},
        {"no address", Message(RTM_NEWADDR, AF_INET, 24, 3, {{IFA_LABEL, {'e', 't', 'h', 0}}}),
         std::nullopt},
        {"IPv6", Message(RTM_NEWADDR, AF_INET6, 64, 3, {local}), std::nullopt},
        {"a removal", Message(RTM_DELADDR, AF_INET, 24, 3, {local}), std::nullopt},
        {"prefix beyond 32", Message(RTM_NEWADDR, AF_INET, 33, 3, {local}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.message), c.parsed) << c.what;

    // A header that claims less than the fixed body is not read past.
    auto shortMessage = Message(RTM_NEWADDR, AF_INET, 24, 3, {local});
    reinterpret_cast<nlmsghdr*>(shortMessage.data())->nlmsg_len = NLMSG_LENGTH(2);
    EXPECT_EQ(Parse(shortMessage), std::nullopt);
    // Attributes beyond the claimed length are not read either.
    auto cut = Message(RTM_NEWADDR, AF_INET, 24, 3, {local});
    reinterpret_cast<nlmsghdr*>(cut.data())->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    EXPECT_EQ(Parse(cut), std::nullopt);
}

TEST(InterfaceAddresses, DumpHoldsTheLoopbackAddress) {
    const auto addresses = DumpIpv4Addresses();
    ASSERT_TRUE(addresses);
    const auto loopback = std::find_if(addresses->begin(), addresses->end(), [](const auto& a) {
        return a.network == Ipv4Network{INADDR_LOOPBACK, 8};
    });
    ASSERT_NE(loopback, addresses->end());
    EXPECT_EQ(InterfaceName(loopback->index), "lo");
    EXPECT_EQ(InterfaceName(0), "");
}

}  // namespace
}  // namespace kx
