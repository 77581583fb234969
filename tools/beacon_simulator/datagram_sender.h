// Sends one UDP datagram to the finder from a chosen address and port.
#pragma once

#include "tools/beacon_simulator/options.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace kx::sim {

// Sending can't go on (no permission, port taken, datagram too big for the route).
class SendFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DatagramSender {
public:
    virtual ~DatagramSender() = default;
    // Gets ready to send from source:port, so that a setup failure shows before
    // the first datagram. Throws SendFailure.
    virtual void Prepare(Ipv4Address source, std::uint16_t sourcePort) = 0;
    // True when the datagram left; false when the system dropped it for now (its
    // buffers full, the target unreachable). Throws SendFailure for anything else.
    virtual bool Send(Ipv4Address source, std::uint16_t sourcePort,
                      std::span<const std::uint8_t> payload) = 0;
};

// Writes the IP and UDP headers itself through a raw socket: any sender address
// and port, even one the finder holds on this host. Needs root or cap_net_raw.
std::unique_ptr<DatagramSender> MakeRawSender(Ipv4Address target, std::uint16_t targetPort);
// Ordinary UDP sockets bound to each sender address and port.
std::unique_ptr<DatagramSender> MakePlainSender(Ipv4Address target, std::uint16_t targetPort);

}  // namespace kx::sim
