// For tests of the listener: UDP senders on loopback addresses, a free
// port, and the window thread's side of the hand-off as a plain loop.
// Throws std::runtime_error when a socket call fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "net/dispatcher.h"
#include "net/owned_fd.h"

namespace kx::test {

// A UDP port nobody held a moment ago on the wildcard address.
std::uint16_t FreeUdpPort();

// A TCP socket listening on 127.0.0.1 (in the calling thread's network
// namespace), on a port of the system's choosing, which `port` is set to.
OwnedFd ListenOnLoopbackTcp(std::uint16_t& port);

// A UDP socket bound to `localAddress` (any address of 127/8 is loopback) on
// a port of the system's choosing, sending to 127.0.0.1.
class LoopbackSender {
public:
    explicit LoopbackSender(const std::string& localAddress = "127.0.0.1");
    LoopbackSender(const LoopbackSender&) = delete;
    LoopbackSender& operator=(const LoopbackSender&) = delete;

    void SendTo(std::uint16_t port, std::span<const std::uint8_t> payload);
    std::uint16_t Port() const { return port_; }

private:
    OwnedFd fd_;
    std::uint16_t port_ = 0;
};

// The test thread acting as window thread: runs posted calls until `done`
// holds or `limit` has passed. True when `done` held.
bool ServeUntil(Dispatcher& dispatcher, const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// What the UDP socket bound to `port` in this network namespace holds that
// its owner has not read yet, in the kernel's own accounting (each datagram
// with its buffer's overhead; 0 once everything delivered has been read).
// Throws std::runtime_error when no UDP socket holds the port.
std::size_t UnreadUdpBytes(std::uint16_t port);

// Threads of this process, from /proc/self/task.
int ThreadCount();

}  // namespace kx::test
