// The devices' beacons of a test network: device k's socket sends the bytes
// k, 0x10, 0x20, ... 0xB0 every 100 ms while it is switched on, from a thread
// of its own that ends with the object.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/owned_fd.h"

namespace kx::test {

class BeaconSenders {
public:
    static std::array<std::uint8_t, 12> BeaconBytes(int k);

    // sockets[k - 1] is device k's; `to(k)` is where its beacons go. All
    // start switched off.
    BeaconSenders(std::vector<OwnedFd> sockets, std::function<sockaddr_in(int k)> to);
    ~BeaconSenders();
    BeaconSenders(const BeaconSenders&) = delete;
    BeaconSenders& operator=(const BeaconSenders&) = delete;

    void SetBeaconing(int k, bool on) { beaconing_.at(k - 1)->store(on); }

private:
    void Send();

    std::vector<OwnedFd> sockets_;
    std::vector<sockaddr_in> destinations_;
    std::vector<std::unique_ptr<std::atomic<bool>>> beaconing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread sender_;  // last: it starts once the rest is there
};

}  // namespace kx::test
