// The finder's host joined to `deviceCount` device hosts, one veth pair
// each: the finder holds 10.81.k.1/24, device k 10.81.k.2/24 (k from 1).
// Device 1 has the hardware address 00:16:42:01:02:05, device k > 1 has
// 02:00:00:00:00:0k. Each device also holds 10.81.k.3 for one-off datagrams.
// Device k beacons the bytes k, 0x10, 0x20, ... 0xB0 from the beacon port every
// 100 ms while it is switched on (SetBeaconing). Built on TestNetwork; throws
// std::runtime_error when it can't be built (needs root).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/beacon_senders.h"
#include "tests/support/test_network.h"

namespace kx::test {

class DeviceNetwork {
public:
    explicit DeviceNetwork(int deviceCount);
    ~DeviceNetwork();
    DeviceNetwork(const DeviceNetwork&) = delete;
    DeviceNetwork& operator=(const DeviceNetwork&) = delete;

    const std::string& FinderNamespace() const { return finderHost_; }
    const std::string& DeviceNamespace(int k) const { return deviceHosts_.at(k - 1); }
    static std::string FinderAddress(int k);
    static std::string DeviceAddress(int k);
    static std::string SpareAddress(int k);
    static std::array<std::uint8_t, 12> BeaconBytes(int k) { return BeaconSenders::BeaconBytes(k); }

    void SetBeaconing(int k, bool on) { beacons_->SetBeaconing(k, on); }
    // One datagram from `address`:`port` inside device k's namespace.
    void SendFrom(int k, const std::string& address, std::uint16_t port,
                  const std::vector<std::uint8_t>& payload);
    RunResult InNamespace(const std::string& host, const std::vector<std::string>& argv) const;

private:
    TestNetwork network_{"dn"};
    std::string finderHost_;
    std::vector<std::string> deviceHosts_;  // index k - 1
    std::unique_ptr<BeaconSenders> beacons_;
};

}  // namespace kx::test
