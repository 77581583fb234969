#include "tests/support/beacon_senders.h"

#include <sys/socket.h>

#include <chrono>

namespace kx::test {

std::array<std::uint8_t, 12> BeaconSenders::BeaconBytes(int k) {
    std::array<std::uint8_t, 12> bytes{};
    bytes[0] = static_cast<std::uint8_t>(k);
    for (int i = 1; i < 12; ++i)
        bytes[i] = static_cast<std::uint8_t>(0x10 * i);
    return bytes;
}

BeaconSenders::BeaconSenders(std::vector<OwnedFd> sockets, std::function<sockaddr_in(int k)> to)
    : sockets_(std::move(sockets)) {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        destinations_.push_back(to(static_cast<int>(i) + 1));
        beaconing_.push_back(std::make_unique<std::atomic<bool>>(false));
    }
    sender_ = std::thread([this] { Send(); });
}

BeaconSenders::~BeaconSenders() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
}

void BeaconSenders::Send() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            if (!beaconing_[i]->load()) continue;
            const auto bytes = BeaconBytes(static_cast<int>(i) + 1);
            // A lost beacon is what a real device on a busy link does too.
            (void)::sendto(sockets_[i].get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&destinations_[i]),
                           sizeof destinations_[i]);
        }
        wake_.wait_for(lock, std::chrono::milliseconds{100}, [this] { return stop_; });
    }
}

}  // namespace kx::test
