// The smallest test network: a client and one peer joined by a veth pair,
// the client at 10.77.0.1/24, the peer at 10.77.0.2/24 with the hardware
// address 00:16:42:01:02:05, IPv6 off in both so that nothing but what a
// test does crosses the link. Throws std::runtime_error when it can't be
// built (needs root).
#pragma once

#include <string>

#include "tests/support/test_network.h"

namespace kx::test {

class PeerNetwork {
public:
    static constexpr const char* kClientAddress = "10.77.0.1";
    static constexpr const char* kPeerAddress = "10.77.0.2";
    static constexpr const char* kPeerMac = "00:16:42:01:02:05";

    PeerNetwork();

    TestNetwork& Network() { return network_; }
    const std::string& Client() const { return client_; }
    const std::string& Peer() const { return peer_; }
    const std::string& ClientInterface() const { return link_.first; }
    const std::string& PeerInterface() const { return link_.second; }

    // Runs argv in the client or the peer; throws unless it exits 0.
    void MustInClient(const std::vector<std::string>& argv) { network_.MustIn(client_, argv); }
    void MustInPeer(const std::vector<std::string>& argv) { network_.MustIn(peer_, argv); }
    // The standard output of argv run in the client or the peer.
    std::string OutputInClient(const std::vector<std::string>& argv) const;
    std::string OutputInPeer(const std::vector<std::string>& argv) const;

    // Frames the peer's interface has received so far.
    unsigned long long PeerReceivedFrames() const;

private:
    TestNetwork network_{"hw"};
    std::string client_;
    std::string peer_;
    TestNetwork::Link link_;
};

}  // namespace kx::test
