// A copy of the UDP datagrams for the beacon port that this host receives,
// read through a raw socket beside the program that holds the port (a
// window): what --list falls back on when no watch answers and the port is
// taken. Linux hands every raw UDP socket its own copy of each incoming UDP
// datagram, reassembled, while the port's owner still gets the original, so
// nothing is taken from it. It needs CAP_NET_RAW. Checksums are not checked
// again here: on loopback and veth links the kernel leaves them unfilled.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "net/owned_fd.h"
#include "net/udp_server.h"

namespace kx::watch {

class BeaconPortCopy {
public:
    using Take =
        std::function<void(std::span<const std::uint8_t> data, const TIdSocketHandle& binding)>;

    // Throws std::system_error: EPERM without CAP_NET_RAW.
    explicit BeaconPortCopy(std::uint16_t port);

    int Fd() const { return fd_.get(); }
    // Hands each datagram for the port that is waiting to `take`, at most a
    // bounded number per call, never waiting.
    void OnReadable(const Take& take);

private:
    std::uint16_t port_;
    OwnedFd fd_;
};

}  // namespace kx::watch
