// Finder hosts and device hosts on one Ethernet segment: a bridge in a
// namespace of its own with a veth pair to each host, all in 10.82.0.0/24.
// Finder host i holds 10.82.0.i, device k 10.82.0.(10 + k) and, for one-off
// datagrams, 10.82.0.(100 + k). Device 1 has the hardware address
// 00:16:42:01:02:05, device k > 1 has 02:00:00:00:00:0k. Every datagram goes
// to the segment's broadcast address, so each finder host receives the very
// same datagrams: device k beacons the bytes k, 0x10, 0x20, ... 0xB0 from
// the beacon port every 100 ms while it is switched on (SetBeaconing). Built
// on TestNetwork; throws std::runtime_error when it can't be built (needs root).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/beacon_senders.h"
#include "tests/support/test_network.h"

struct sockaddr_in;

namespace kx::test {

class SegmentNetwork {
public:
    SegmentNetwork(int finderCount, int deviceCount);
    ~SegmentNetwork();
    SegmentNetwork(const SegmentNetwork&) = delete;
    SegmentNetwork& operator=(const SegmentNetwork&) = delete;

    const std::string& FinderNamespace(int i) const { return finderHosts_.at(i - 1); }
    const std::string& DeviceNamespace(int k) const { return deviceHosts_.at(k - 1); }
    static std::string FinderAddress(int i);
    static std::string DeviceAddress(int k);
    static std::string SpareAddress(int k);
    static std::string BroadcastAddress();
    static std::array<std::uint8_t, 12> BeaconBytes(int k) { return BeaconSenders::BeaconBytes(k); }

    void SetBeaconing(int k, bool on) { beacons_->SetBeaconing(k, on); }
    // One datagram from `address`:`port` inside device k's namespace to the
    // whole segment.
    void BroadcastFrom(int k, const std::string& address, std::uint16_t port,
                       const std::vector<std::uint8_t>& payload);
    RunResult InNamespace(const std::string& host, const std::vector<std::string>& argv) const;

private:
    TestNetwork network_{"sg"};
    std::vector<std::string> finderHosts_;  // index i - 1
    std::vector<std::string> deviceHosts_;  // index k - 1
    std::unique_ptr<BeaconSenders> beacons_;
};

}  // namespace kx::test
