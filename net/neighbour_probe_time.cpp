#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "net/neighbour_probe_time.h"

namespace kx {

namespace {

// The kernel's defaults for IPv4 neighbours.
constexpr std::uint64_t kDefaultMulticastProbes = 3;
constexpr std::uint64_t kDefaultApplicationProbes = 0;
constexpr std::uint64_t kDefaultRetransmitMs = 1000;

std::optional<std::uint64_t> ReadNumber(const std::string& path) {
    std::ifstream file(path);
    long long value = -1;
    if (!(file >> value) || value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::chrono::milliseconds NeighbourProbeTime(const std::string& interfaceName) {
    // An interface name never holds '/', but a name from elsewhere must not
    // walk out of the directory either.
    const bool usable = !interfaceName.empty() && interfaceName.find('/') == std::string::npos &&
                        interfaceName != "." && interfaceName != "..";
    const std::string folder =
        "/proc/sys/net/ipv4/neigh/" + (usable ? interfaceName : "default") + "/";
    const std::uint64_t multicast =
        ReadNumber(folder + "mcast_solicit").value_or(kDefaultMulticastProbes);
    const std::uint64_t application =
        ReadNumber(folder + "app_solicit").value_or(kDefaultApplicationProbes);
    const std::uint64_t retransmit =
        ReadNumber(folder + "retrans_time_ms").value_or(kDefaultRetransmitMs);
    // The sysctls are ints, so the product fits in 64 bits; absurd settings
    // are held to a minute so that a deadline computed from it cannot overflow.
    constexpr std::uint64_t kLongestProbeMs = 60'000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min((multicast + application) * retransmit, kLongestProbeMs)));
}

}  // namespace kx
