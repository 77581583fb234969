// Feeds the hardware-address query's rtnetlink parsing one datagram read from
// the fuzzer's input: every message in it goes through the neighbour, route
// and link readers, and every attribute they could read is read to its last
// byte, so that AddressSanitizer sees any read outside the message. Aborts
// when an attribute's payload lies outside its message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <netinet/in.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include "net/neighbour_messages.h"
#include "net/netlink_socket.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "netlink parsing broken: %s\n", what);
    std::abort();
}

// Reads every attribute a table holds, and checks that each lies inside the message.
void ReadAll(const nlmsghdr& message, std::size_t bodySize, std::size_t maxType) {
    const kx::AttributeTable attributes(message, bodySize, maxType);
    const auto* begin = reinterpret_cast<const std::byte*>(&message);
    const auto* end = begin + message.nlmsg_len;
    unsigned sum = 0;
    for (std::size_t type = 0; type <= maxType; ++type) {
        const auto payload = attributes.Get(type);
        if (payload.empty()) continue;
        if (payload.data() < begin || payload.data() + payload.size() > end)
            Fail("an attribute's payload lies outside its message");
        for (std::byte b : payload)
            sum += static_cast<unsigned>(b);
    }
    // Keeps the reads from being optimised away.
    if (sum == 0xFFFFFFFFU) std::fprintf(stderr, "%u\n", sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The socket's receive buffer is aligned for nlmsghdr; so is this copy,
    // and exactly as long as the input.
    std::vector<std::byte> datagram(size);
    if (size > 0) std::memcpy(datagram.data(), data, size);
    in_addr address{};
    address.s_addr = htonl(0x0A000005);  // 10.0.0.5, the seeds' neighbour
    kx::ForEachMessage(datagram, [&](const nlmsghdr& message) {
        if (message.nlmsg_len > size) Fail("a message longer than its datagram was handed on");
        const auto entry = kx::NeighbourEntryOf(message, 3, address);
        if (entry && entry->state != kx::EntryState::Valid && entry->mac != kx::MacAddress{})
            Fail("an entry that is not valid carries a hardware address");
        kx::DirectInterfaceOfRoute(message);
        kx::ArpInterfaceOfLink(message, 4);
        ReadAll(message, sizeof(ndmsg), NDA_MAX);
        ReadAll(message, sizeof(rtmsg), RTA_MAX);
        ReadAll(message, sizeof(ifinfomsg), IFLA_MAX);
    });
    return 0;
}
