// A throw-away test network: two network namespaces joined by a veth pair,
// the client at 10.77.0.1 and the peer at 10.77.0.2 with the hardware
// address 00:16:42:01:02:05. Names carry the process id, so that parallel
// runs do not meet. Everything is removed again by the destructor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "hardware_address_service.h"

namespace kx::test {

inline constexpr const char* kClientAddress = "10.77.0.1";
inline constexpr const char* kPeerAddress = "10.77.0.2";
inline constexpr MacAddress kPeerMac{0x00, 0x16, 0x42, 0x01, 0x02, 0x05};

class TwoHostNetwork {
public:
    TwoHostNetwork();
    ~TwoHostNetwork();
    TwoHostNetwork(const TwoHostNetwork&) = delete;
    TwoHostNetwork& operator=(const TwoHostNetwork&) = delete;

    // Empty when the network stands; otherwise why it could not be built.
    const std::string& Problem() const { return problem_; }

    const std::string& ClientNamespace() const { return clientNamespace_; }
    const std::string& PeerNamespace() const { return peerNamespace_; }
    const std::string& ClientInterface() const { return clientInterface_; }
    const std::string& PeerInterface() const { return peerInterface_; }

    // Runs a shell command inside the client's or the peer's namespace and
    // tells whether it succeeded; Output gives its standard output.
    bool InClient(const std::string& command) const;
    bool InPeer(const std::string& command) const;
    std::string OutputInClient(const std::string& command) const;
    std::string OutputInPeer(const std::string& command) const;

    // Frames the peer's interface has received so far.
    unsigned long long PeerReceivedFrames() const;

    // Waits (bounded) until the client's interface reports itself up.
    bool WaitForClientLinkUp() const;

private:
    std::string clientNamespace_, peerNamespace_, clientInterface_, peerInterface_;
    std::string problem_;
};

struct LookupOutcome {
    MacAddress mac{};
    std::chrono::microseconds elapsed{};
};

// One NeighbourTable::GetMac, run in a child process that has joined the
// namespace and dropped to the unprivileged user "nobody". Nothing when the
// child could not do so or did not end within 20 s.
std::optional<LookupOutcome> LookUpInNamespace(const std::string& netns, const std::string& ipText);

// Runs a shell command, bounded by `timeout`; true on exit status 0.
bool RunCommand(const std::string& command);
std::string CommandOutput(const std::string& command);

std::string MacText(const MacAddress& mac);

}  // namespace kx::test
