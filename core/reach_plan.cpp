#include "core/reach_plan.h"

namespace kx {

namespace {

std::uint32_t HostMask(std::uint8_t prefixLength) {
    return prefixLength >= 32 ? 0 : (std::uint32_t{1} << (32 - prefixLength)) - 1;
}

std::string IpCommand(const char* verb, const Ipv4Network& address,
                      std::string_view interfaceName) {
    return std::string("sudo ip addr ") + verb + " " + NetworkText(address) + " dev " +
           ShellWord(interfaceName);
}

}  // namespace

std::vector<std::uint32_t> CandidateAddresses(std::uint32_t deviceAddress, std::size_t count) {
    const std::uint8_t prefix = GuessedPrefixLength(deviceAddress);
    const std::uint32_t hostMask = HostMask(prefix);
    const std::uint32_t network = deviceAddress & ~hostMask;
    const std::uint32_t first = SuggestedLocalAddress(deviceAddress, prefix) & hostMask;
    std::vector<std::uint32_t> candidates;
    const auto consider = [&](std::uint32_t host) {
        const std::uint32_t address = network | host;
        if (host == 0 || host == hostMask || address == deviceAddress) return;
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
