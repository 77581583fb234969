// Whether an IPv4 address is free on one link, asked the way RFC 5227 has a
// host ask before it takes an address: ARP probes from 0.0.0.0, and any ARP
// message in the meantime that shows another host holding or probing for it.
// Takes a packet socket, so it needs CAP_NET_RAW; the socket is opened by
// the constructor, so that a caller learns at once whether it may probe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "core/finder_events.h"
#include "net/owned_fd.h"

namespace kx {

// RFC 5227's timing: a random wait of up to PROBE_WAIT, PROBE_NUM probes a
// random PROBE_MIN to PROBE_MAX apart, then ANNOUNCE_WAIT for late answers.
struct ArpProbeTiming {
    std::chrono::milliseconds probeWait{1000};
    int probeCount = 3;
    std::chrono::milliseconds probeMin{1000};
    std::chrono::milliseconds probeMax{2000};
    std::chrono::milliseconds announceWait{2000};
};

class ArpProbeError : public std::runtime_error {
public:
    ArpProbeError(const std::string& message, bool notPermitted)
        : std::runtime_error(message), notPermitted_(notPermitted) {}
    // The packet socket was refused: the finder lacks CAP_NET_RAW.
    bool NotPermitted() const { return notPermitted_; }

private:
    bool notPermitted_;
};

enum class ArpProbeOutcome { Free, InUse, Stopped };

// What the reach needs of a prober, so that the window's tests can stand in
// for the packet socket.
class AddressProbe {
public:
    virtual ~AddressProbe() = default;
    virtual ArpProbeOutcome Probe(std::uint32_t candidate, const ArpProbeTiming& timing,
                                  const std::atomic<bool>& stop) = 0;
};

class ArpProber : public AddressProbe {
public:
    // Opens an ARP packet socket on the interface with this index; throws
    // ArpProbeError when that is not permitted or the interface can't be used.
    explicit ArpProber(unsigned interfaceIndex);

    // Probes `candidate` (host byte order); blocks for the whole probe, some
    // seconds with RFC 5227's timing, but returns Stopped within 100 ms of
    // `stop` being set. Throws ArpProbeError when a send or receive fails.
    ArpProbeOutcome Probe(std::uint32_t candidate, const ArpProbeTiming& timing,
                          const std::atomic<bool>& stop) override;

    const MacAddress& OwnMac() const { return ownMac_; }

private:
    // Reads ARP messages until `until`; true as soon as one shows the
    // candidate in use.
    bool Listen(std::uint32_t candidate, std::chrono::steady_clock::time_point until,
                const std::atomic<bool>& stop);
    void SendProbe(std::uint32_t candidate);

    unsigned interfaceIndex_;
    OwnedFd socket_;
    MacAddress ownMac_{};
    std::minstd_rand random_;
};

}  // namespace kx
