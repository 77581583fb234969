#include "tests/support/peer_network.h"

#include <stdexcept>

namespace kx::test {

PeerNetwork::PeerNetwork() : client_(network_.AddHost("c")), peer_(network_.AddHost("p")) {
    for (const std::string& host : {client_, peer_}) {
        network_.Sysctl(host, "net.ipv6.conf.all.disable_ipv6=1");
        network_.Sysctl(host, "net.ipv6.conf.default.disable_ipv6=1");
    }
    link_ = network_.Join({client_, std::string(kClientAddress) + "/24", ""},
                          {peer_, std::string(kPeerAddress) + "/24", kPeerMac});
    // The operational state follows the carrier a moment later.
    const bool up = WaitUntil(
        [&] {
            return OutputInClient({"ip", "-o", "link", "show", ClientInterface()})
                       .find("state UP") != std::string::npos;
        },
        Millis{3000});
    if (!up) throw std::runtime_error("the test link did not come up");
}

std::string PeerNetwork::OutputInClient(const std::vector<std::string>& argv) const {
    return network_.In(client_, argv).out;
}

std::string PeerNetwork::OutputInPeer(const std::vector<std::string>& argv) const {
    return network_.In(peer_, argv).out;
}

unsigned long long PeerNetwork::PeerReceivedFrames() const {
    // ip netns exec mounts the namespace's own /sys.
    const std::string count =
        OutputInPeer({"cat", "/sys/class/net/" + PeerInterface() + "/statistics/rx_packets"});
    return std::stoull(count);
}

}  // namespace kx::test
