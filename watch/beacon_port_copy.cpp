#include "watch/beacon_port_copy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "net/recent_address_texts.h"

namespace kx::watch {

namespace {

// A burst is taken in slices, so the loop's refresh still comes on time.
constexpr int kDatagramsPerCall = 256;
// An IPv4 datagram's largest size.
constexpr std::size_t kPacketBytes = 65535;
// The listener's BufferSize: what it would not deliver is left out here too.
constexpr std::size_t kLongestDelivered = 8192;

}  // namespace

BeaconPortCopy::BeaconPortCopy(std::uint16_t port)
    : port_(port), fd_(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "raw UDP socket");
    const int on = 1;
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0)
        throw std::system_error(errno, std::generic_category(), "IP_PKTINFO");
}

void BeaconPortCopy::OnReadable(const Take& take) {
    std::vector<std::uint8_t> packet(kPacketBytes);
    for (int i = 0; i < kDatagramsPerCall; ++i) {
        iovec part{packet.data(), packet.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_.get(), &message, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: all taken; anything else: the next poll tries again
        }
        const auto length = static_cast<std::size_t>(n);
        if (length < sizeof(iphdr)) continue;
        iphdr ip{};
        std::memcpy(&ip, packet.data(), sizeof ip);
        const std::size_t headerBytes = ip.ihl * 4u;
        if (ip.version != 4 || headerBytes < sizeof ip || length < headerBytes + sizeof(udphdr))
            continue;
        udphdr udp{};
        std::memcpy(&udp, packet.data() + headerBytes, sizeof udp);
        if (ntohs(udp.dest) != port_) continue;
        const std::size_t udpBytes = ntohs(udp.len);
        if (udpBytes < sizeof udp || headerBytes + udpBytes > length) continue;
        const std::size_t dataBytes = udpBytes - sizeof udp;
        if (dataBytes > kLongestDelivered) continue;

        TIdSocketHandle binding;
        binding.PeerIP = AddressText(ip.saddr);
        binding.PeerPort = ntohs(udp.source);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                binding.InterfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
                binding.LocalIP = AddressText(info.ipi_addr.s_addr);
            }
        take(std::span<const std::uint8_t>(packet.data() + headerBytes + sizeof udp, dataBytes),
             binding);
    }
}

}  // namespace kx::watch
