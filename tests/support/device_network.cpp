#include "tests/support/device_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/beacon.h"
#include "tests/support/system_error.h"

namespace kx::test {

namespace {

sockaddr_in FinderEnd(int k) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kBeaconPort);
    if (::inet_pton(AF_INET, DeviceNetwork::FinderAddress(k).c_str(), &to.sin_addr) != 1)
        throw std::runtime_error("not an address: " + DeviceNetwork::FinderAddress(k));
    return to;
}

}  // namespace

DeviceNetwork::DeviceNetwork(int deviceCount) {
    finderHost_ = network_.AddHost("f");
    for (int k = 1; k <= deviceCount; ++k) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on "d" + to_string.
        deviceHosts_.push_back(network_.AddHost(std::string("d").append(std::to_string(k))));
        const std::string mac =
            k == 1 ? "00:16:42:01:02:05" : "02:00:00:00:00:0" + std::to_string(k);
        const TestNetwork::Link link =
            network_.Join({finderHost_, FinderAddress(k) + "/24"},
                          {DeviceNamespace(k), DeviceAddress(k) + "/24", mac});
        network_.Ip(DeviceNamespace(k),
                    {"addr", "add", SpareAddress(k) + "/24", "dev", link.second});
    }
    for (int k = 1; k <= deviceCount; ++k)
        network_.WaitForPing(finderHost_, DeviceAddress(k));
    std::vector<OwnedFd> sockets;
    for (int k = 1; k <= deviceCount; ++k)
        sockets.push_back(OpenUdpSocketIn(DeviceNamespace(k), DeviceAddress(k), kBeaconPort));
    beacons_ = std::make_unique<BeaconSenders>(std::move(sockets), FinderEnd);
}

DeviceNetwork::~DeviceNetwork() = default;

std::string DeviceNetwork::FinderAddress(int k) { return "10.81." + std::to_string(k) + ".1"; }
std::string DeviceNetwork::DeviceAddress(int k) { return "10.81." + std::to_string(k) + ".2"; }
std::string DeviceNetwork::SpareAddress(int k) { return "10.81." + std::to_string(k) + ".3"; }

void DeviceNetwork::SendFrom(int k, const std::string& address, std::uint16_t port,
                             const std::vector<std::uint8_t>& payload) {
    const OwnedFd fd = OpenUdpSocketIn(DeviceNamespace(k), address, port);
    const sockaddr_in to = FinderEnd(k);
    const ssize_t sent = ::sendto(fd.get(), payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(payload.size())) FailWithErrno("sending from " + address);
}

RunResult DeviceNetwork::InNamespace(const std::string& host,
                                     const std::vector<std::string>& argv) const {
    return network_.In(host, argv);
}

}  // namespace kx::test
