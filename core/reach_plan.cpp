#include "core/reach_plan.h"

namespace kx {

namespace {

std::string IpCommand(const char* verb, const Ipv4Network& address,
                      std::string_view interfaceName) {
    return std::string("sudo ip addr ") + verb + " " + NetworkText(address) + " dev " +
           ShellWord(interfaceName);
}

}  // namespace

std::uint32_t NetworkMask(std::uint8_t prefixLength) {
    // A shift by 32 is undefined, so both ends are spelled out.
    if (prefixLength == 0) return 0;
    if (prefixLength >= 32) return ~std::uint32_t{0};
    return ~std::uint32_t{0} << (32 - prefixLength);
}

Ipv4Network GuessedNetwork(std::uint32_t deviceAddress) {
    const std::uint8_t prefix = GuessedPrefixLength(deviceAddress);
    return {deviceAddress & NetworkMask(prefix), prefix};
}

std::vector<std::uint32_t> CandidateAddresses(std::uint32_t deviceAddress, std::size_t count) {
    const std::uint8_t prefix = GuessedPrefixLength(deviceAddress);
    const std::uint32_t hostMask = ~NetworkMask(prefix);
    const std::uint32_t network = deviceAddress & ~hostMask;
    const std::uint32_t first = SuggestedLocalAddress(deviceAddress, prefix) & hostMask;
    std::vector<std::uint32_t> candidates;
    const auto consider = [&](std::uint32_t host) {
        const std::uint32_t address = network | host;
        if (host == 0 || host == hostMask || address == deviceAddress) return;
        if (ReservedLinkLocal(address)) return;
        candidates.push_back(address);
    };
    for (std::uint32_t host = first; host > 0 && candidates.size() < count; --host)
        consider(host);
    for (std::uint32_t host = first + 1; host < hostMask && candidates.size() < count; ++host)
        consider(host);
    return candidates;
}

std::string NetworkText(const Ipv4Network& network) {
    return DottedQuad(network.address) + "/" + std::to_string(network.prefixLength);
}

std::string AddAddressCommand(std::uint32_t deviceAddress, std::string_view interfaceName) {
    const std::uint8_t prefix = GuessedPrefixLength(deviceAddress);
    return IpCommand("add", {SuggestedLocalAddress(deviceAddress, prefix), prefix}, interfaceName);
}

std::string RemoveAddressCommand(const Ipv4Network& address, std::string_view interfaceName) {
    return IpCommand("del", address, interfaceName);
}

}  // namespace kx
