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
    try {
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
        for (int k = 1; k <= deviceCount; ++k) {
            beaconSockets_.push_back(
                OpenUdpSocketIn(DeviceNamespace(k), DeviceAddress(k), kBeaconPort));
            beaconing_.push_back(std::make_unique<std::atomic<bool>>(false));
        }
    } catch (...) {
        beaconSockets_.clear();
        throw;
    }
    sender_ = std::thread([this] { Beacon(); });
}

DeviceNetwork::~DeviceNetwork() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
}

std::string DeviceNetwork::FinderAddress(int k) { return "10.81." + std::to_string(k) + ".1"; }
std::string DeviceNetwork::DeviceAddress(int k) { return "10.81." + std::to_string(k) + ".2"; }
std::string DeviceNetwork::SpareAddress(int k) { return "10.81." + std::to_string(k) + ".3"; }

std::array<std::uint8_t, 12> DeviceNetwork::BeaconBytes(int k) {
    std::array<std::uint8_t, 12> bytes{};
    bytes[0] = static_cast<std::uint8_t>(k);
    for (int i = 1; i < 12; ++i)
        bytes[i] = static_cast<std::uint8_t>(0x10 * i);
    return bytes;
}

void DeviceNetwork::SetBeaconing(int k, bool on) { beaconing_.at(k - 1)->store(on); }

void DeviceNetwork::Beacon() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        for (std::size_t i = 0; i < beaconSockets_.size(); ++i) {
            if (!beaconing_[i]->load()) continue;
            const int k = static_cast<int>(i) + 1;
            const auto bytes = BeaconBytes(k);
            const sockaddr_in to = FinderEnd(k);
            // A lost beacon is what a real device on a busy link does too.
            (void)::sendto(beaconSockets_[i].get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        wake_.wait_for(lock, std::chrono::milliseconds{100}, [this] { return stop_; });
    }
}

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
