#include "core/reachability.h"

#include <algorithm>
#include <charconv>

namespace kx {

std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
    std::uint32_t address = 0;
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        unsigned value = 0;
        const auto [next, error] = std::from_chars(p, end, value);
        if (error != std::errc{} || next == p || next - p > 3 || value > 255) return std::nullopt;
        p = next;
        address = address << 8 | value;
    }
    if (p != end) return std::nullopt;
    return address;
}

std::string DottedQuad(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

namespace {

constexpr std::uint32_t kLinkLocal = 0xA9FE0000u;  // 169.254.0.0/16

std::uint32_t PrefixMask(std::uint8_t prefixLength) {
    if (prefixLength == 0) return 0;
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return ~((1u << (32 - prefixLength)) - 1);
}

std::string NetworkText(const Ipv4Network& network) {
    return DottedQuad(network.address) + "/" + std::to_string(network.prefixLength);
}

}  // namespace

bool InNetwork(std::uint32_t address, const Ipv4Network& network) {
    const std::uint32_t mask = PrefixMask(network.prefixLength);
    return (address & mask) == (network.address & mask);
}

std::uint8_t GuessedPrefixLength(std::uint32_t deviceAddress) {
    return (deviceAddress & 0xFFFF0000u) == kLinkLocal ? 16 : 24;
}

bool ReservedLinkLocal(std::uint32_t address) {
    const std::uint32_t third = address >> 8 & 0xFF;
    return (address & 0xFFFF0000u) == kLinkLocal && (third == 0 || third == 255);
}

std::uint32_t SuggestedLocalAddress(std::uint32_t deviceAddress, std::uint8_t prefixLength) {
    std::uint32_t network = deviceAddress & PrefixMask(prefixLength);
    if (network == kLinkLocal && prefixLength == 16) {
        const std::uint32_t third = deviceAddress >> 8 & 0xFF;
        network |= (third == 0 ? 1 : third == 255 ? 254 : third) << 8;
    }
    const std::uint32_t candidate = network | 250;
    return candidate == deviceAddress ? network | 251 : candidate;
}

std::string ShellWord(std::string_view word) {
    bool plain = !word.empty();
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
        if (!ok) plain = false;
    }
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string NetworksText(std::span<const Ipv4Network> networks, std::size_t most) {
    if (networks.empty()) return "none";
    std::string text;
    const std::size_t named = std::min(networks.size(), most);
    for (const Ipv4Network& network : networks.first(named)) {
        if (!text.empty()) text += ", ";
        text += NetworkText(network);
    }
    if (named < networks.size())
        text += " and " + std::to_string(networks.size() - named) + " more";
    return text;
}

namespace {

// The network of `networks` whose own address or broadcast address the
// device has, when no network holds it as a host. A /31 or /32 has neither.
const Ipv4Network* NetworkWithSpecialAddress(std::uint32_t device,
                                             std::span<const Ipv4Network> networks,
                                             bool& broadcast) {
    const Ipv4Network* special = nullptr;
    for (const Ipv4Network& network : networks) {
        if (!InNetwork(device, network)) continue;
        const std::uint32_t host = device & ~PrefixMask(network.prefixLength);
        const std::uint32_t allOnes = ~PrefixMask(network.prefixLength);
        if (network.prefixLength >= 31 || (host != 0 && host != allOnes)) return nullptr;
        if (special == nullptr) {
            special = &network;
            broadcast = host == allOnes;
        }
    }
    return special;
}

}  // namespace

Reachability ReachabilityOf(std::string_view deviceAddress, std::string_view interfaceName,
                            std::span<const Ipv4Network> networks, std::size_t mostNetworks) {
    const std::optional<std::uint32_t> device = ParseDottedQuad(deviceAddress);
    if (!device || interfaceName.empty()) return {};
    const std::string name(interfaceName);
    bool broadcast = false;
    if (const Ipv4Network* network = NetworkWithSpecialAddress(*device, networks, broadcast))
        return {std::string(deviceAddress) + " is the " +
                    (broadcast ? "broadcast address" : "network's own address") + " of " +
                    NetworkText(*network) + " on " + name +
                    ", not the address of one device: it can't be pinged, and the device "
                    "that sends from it needs an address of its own in that network",
                {}};
    for (const Ipv4Network& network : networks)
        if (InNetwork(*device, network)) return {};

    const std::uint8_t prefix = GuessedPrefixLength(*device);
    Reachability reach;
    reach.command = "sudo ip addr add " + DottedQuad(SuggestedLocalAddress(*device, prefix)) + "/" +
                    std::to_string(prefix) + " dev " + ShellWord(name);
    reach.text = std::string(deviceAddress) + " was heard on " + name;
    reach.text += networks.empty() ? ", which has no IPv4 address"
                                   : ", whose networks are " + NetworksText(networks, mostNetworks);
    reach.text += "; this computer can reach it only with an address in the device's network on " +
                  name + ", for example: " + reach.command + " (the prefix /" +
                  std::to_string(prefix) +
                  " is a guess: use the device's own network if you know it)";
    return reach;
}

std::string ReachabilityText(std::string_view deviceAddress, std::string_view interfaceName,
                             std::span<const Ipv4Network> networks) {
    return ReachabilityOf(deviceAddress, interfaceName, networks).text;
}

}  // namespace kx
