#include "tests/support/segment_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

#include "core/beacon.h"
#include "tests/support/system_error.h"

namespace kx::test {

namespace {

sockaddr_in SegmentEnd() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kBeaconPort);
    if (::inet_pton(AF_INET, SegmentNetwork::BroadcastAddress().c_str(), &to.sin_addr) != 1)
        throw std::runtime_error("not an address: " + SegmentNetwork::BroadcastAddress());
    return to;
}

OwnedFd OpenBroadcastSocketIn(const std::string& host, const std::string& address,
                              std::uint16_t port) {
    OwnedFd fd = OpenUdpSocketIn(host, address, port);
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        FailWithErrno("SO_BROADCAST on " + address + " in " + host);
    return fd;
}

}  // namespace

SegmentNetwork::SegmentNetwork(int finderCount, int deviceCount) {
    const std::string bridgeHost = network_.AddHost("br");
    network_.Ip(bridgeHost, {"link", "add", "name", "br0", "type", "bridge"});
    network_.Ip(bridgeHost, {"link", "set", "br0", "up"});
    // Every host's end of its pair is on the bridge: one segment, one
    // broadcast domain.
    const auto attach = [&](const std::string& host, const std::string& address,
                            const std::string& mac) {
        const TestNetwork::Link link = network_.Join({bridgeHost}, {host, address + "/24", mac});
        network_.Ip(bridgeHost, {"link", "set", link.first, "master", "br0"});
        return link.second;
    };
    for (int i = 1; i <= finderCount; ++i) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on "f" + to_string.
        finderHosts_.push_back(network_.AddHost(std::string("f").append(std::to_string(i))));
        attach(FinderNamespace(i), FinderAddress(i), "");
    }
    for (int k = 1; k <= deviceCount; ++k) {
        deviceHosts_.push_back(network_.AddHost(std::string("d").append(std::to_string(k))));
        const std::string mac =
            k == 1 ? "00:16:42:01:02:05" : "02:00:00:00:00:0" + std::to_string(k);
        const std::string device = attach(DeviceNamespace(k), DeviceAddress(k), mac);
        network_.Ip(DeviceNamespace(k), {"addr", "add", SpareAddress(k) + "/24", "dev", device});
    }
    // Each finder host reaches each device, so every bridge port forwards and
    // every finder host starts out knowing the same neighbours.
    for (int i = 1; i <= finderCount; ++i)
        for (int k = 1; k <= deviceCount; ++k)
            network_.WaitForPing(FinderNamespace(i), DeviceAddress(k));
    std::vector<OwnedFd> sockets;
    for (int k = 1; k <= deviceCount; ++k)
        sockets.push_back(OpenBroadcastSocketIn(DeviceNamespace(k), DeviceAddress(k), kBeaconPort));
    beacons_ = std::make_unique<BeaconSenders>(std::move(sockets),
                                               [to = SegmentEnd()](int) { return to; });
}

SegmentNetwork::~SegmentNetwork() = default;

std::string SegmentNetwork::FinderAddress(int i) { return "10.82.0." + std::to_string(i); }
std::string SegmentNetwork::DeviceAddress(int k) { return "10.82.0." + std::to_string(10 + k); }
std::string SegmentNetwork::SpareAddress(int k) { return "10.82.0." + std::to_string(100 + k); }
std::string SegmentNetwork::BroadcastAddress() { return "10.82.0.255"; }

void SegmentNetwork::BroadcastFrom(int k, const std::string& address, std::uint16_t port,
                                   const std::vector<std::uint8_t>& payload) {
    const OwnedFd fd = OpenBroadcastSocketIn(DeviceNamespace(k), address, port);
    const sockaddr_in to = SegmentEnd();
    // One larger than a frame leaves in fragments that each finder host puts
    // together again.
    const ssize_t sent = ::sendto(fd.get(), payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(payload.size())) FailWithErrno("sending from " + address);
}

RunResult SegmentNetwork::InNamespace(const std::string& host,
                                      const std::vector<std::string>& argv) const {
    return network_.In(host, argv);
}

}  // namespace kx::test
