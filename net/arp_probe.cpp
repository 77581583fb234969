#include "net/arp_probe.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/arp_packet.h"

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kDrainBatch = 64;

ArpProbeError Failure(const char* step, int error) {
    return ArpProbeError(std::string(step) + ": " + std::strerror(error),
                         error == EPERM || error == EACCES);
}

sockaddr_ll LinkAddress(unsigned interfaceIndex) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ARP);
    address.sll_ifindex = static_cast<int>(interfaceIndex);
    return address;
}

}  // namespace

ArpProber::ArpProber(unsigned interfaceIndex)
    : interfaceIndex_(interfaceIndex), random_(std::random_device{}()) {
    // Protocol 0 receives nothing until bind() names ARP and the interface,
    // so that no other interface's frames queue up in between.
    socket_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_.valid()) throw Failure("opening an ARP packet socket", errno);
    const sockaddr_ll bound = LinkAddress(interfaceIndex);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
        throw Failure("binding the ARP packet socket to the interface", errno);
    // The bound socket's own address is the interface's hardware address.
    sockaddr_ll own{};
    socklen_t length = sizeof own;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
        throw Failure("reading the interface's hardware address", errno);
    if (own.sll_hatype != ARPHRD_ETHER || own.sll_halen != ownMac_.size())
        throw ArpProbeError("the interface is no Ethernet link: it has no ARP", false);
    std::copy(own.sll_addr, own.sll_addr + ownMac_.size(), ownMac_.begin());
}

void ArpProber::SendProbe(std::uint32_t candidate) {
    const auto packet = ArpProbePacket(ownMac_, candidate);
    sockaddr_ll to = LinkAddress(interfaceIndex_);
    to.sll_halen = 6;
    std::fill(to.sll_addr, to.sll_addr + 6, 0xFF);
    const ssize_t sent = ::sendto(socket_.get(), packet.data(), packet.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) throw Failure("sending an ARP probe", errno);
}

bool ArpProber::Listen(std::uint32_t candidate, Clock::time_point until,
                       const std::atomic<bool>& stop) {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= until || stop) return false;
        // Short slices, so that a stop request is seen soon.
        const auto left = std::chrono::duration_cast<milliseconds>(until - now);
        pollfd readable{socket_.get(), POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 100)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Failure("waiting for ARP messages", errno);
        }
        if (ready == 0) continue;
        // A bounded batch, then the stop request and the time again: a flood
        // of ARP must not hold the probe past either.
        for (int batch = 0; batch < kDrainBatch; ++batch) {
            std::uint8_t bytes[256];
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(socket_.get(), bytes, sizeof bytes, 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                throw Failure("receiving ARP messages", errno);
            }
            if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own probe
            const auto message = ParseArpPacket({bytes, static_cast<std::size_t>(got)});
            if (message && ShowsAddressInUse(*message, candidate, ownMac_)) return true;
        }
    }
}

ArpProbeOutcome ArpProber::Probe(std::uint32_t candidate, const ArpProbeTiming& timing,
                                 const std::atomic<bool>& stop) {
    const auto randomWait = [this](milliseconds low, milliseconds high) {
        std::uniform_int_distribution<milliseconds::rep> pick(low.count(),
                                                              std::max(low, high).count());
        return milliseconds{pick(random_)};
    };
    // Answers to a probe of before count as well: listening starts now.
    if (Listen(candidate, Clock::now() + randomWait(milliseconds{0}, timing.probeWait), stop))
        return ArpProbeOutcome::InUse;
    for (int i = 0; i < timing.probeCount; ++i) {
        if (stop) return ArpProbeOutcome::Stopped;
        SendProbe(candidate);
        const milliseconds wait = i + 1 < timing.probeCount
                                      ? randomWait(timing.probeMin, timing.probeMax)
                                      : timing.announceWait;
        if (Listen(candidate, Clock::now() + wait, stop)) return ArpProbeOutcome::InUse;
    }
    return stop ? ArpProbeOutcome::Stopped : ArpProbeOutcome::Free;
}

}  // namespace kx
