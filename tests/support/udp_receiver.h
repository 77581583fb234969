// A UDP socket on 127.0.0.1 that takes datagrams for a test and notes who
// sent each one, how long it was and when it arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/owned_fd.h"

namespace kx::test {

struct ReceivedDatagram {
    std::string sender;
    std::uint16_t senderPort = 0;
    std::size_t length = 0;  // as sent, even when longer than the buffer
    bool truncated = false;
    std::vector<std::uint8_t> bytes;  // the first bytes, up to the buffer size
    std::chrono::steady_clock::time_point arrived;
};

class UdpReceiver {
public:
    static constexpr std::size_t kBufferSize = 8192;
    // Binds a free port on 127.0.0.1 in the calling thread's network
    // namespace. Throws std::runtime_error.
    UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::uint16_t Port() const { return port_; }
    // Takes datagrams until `until` passes or `enough` says so.
    std::vector<ReceivedDatagram> ReceiveUntil(
        std::chrono::steady_clock::time_point until,
        const std::function<bool(const std::vector<ReceivedDatagram>&)>& enough = {});

private:
    OwnedFd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace kx::test
