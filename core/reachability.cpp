#include "core/reachability.h"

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

std::uint32_t PrefixMask(std::uint8_t prefixLength) {
    if (prefixLength == 0) return 0;
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return ~((1u << (32 - prefixLength)) - 1);
}

}  // namespace

bool InNetwork(std::uint32_t address, const Ipv4Network& network) {
    const std::uint32_t mask = PrefixMask(network.prefixLength);
    return (address & mask) == (network.address & mask);
}

std::uint8_t GuessedPrefixLength(std::uint32_t deviceAddress) {
    return (deviceAddress >> 16) == 0xA9FE ? 16 : 24;
}

std::uint32_t SuggestedLocalAddress(std::uint32_t deviceAddress, std::uint8_t prefixLength) {
    const std::uint32_t network = deviceAddress & PrefixMask(prefixLength);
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

std::string NetworksText(std::span<const Ipv4Network> networks) {
    if (networks.empty()) return "none";
    std::string text;
    for (const Ipv4Network& network : networks) {
        if (!text.empty()) text += ", ";
        text += DottedQuad(network.address) + "/" + std::to_string(network.prefixLength);
    }
    return text;
}

std::string ReachabilityText(std::string_view deviceAddress, std::string_view interfaceName,
                             std::span<const Ipv4Network> networks) {
    const std::optional<std::uint32_t> device = ParseDottedQuad(deviceAddress);
    if (!device || interfaceName.empty()) return {};
    for (const Ipv4Network& network : networks)
        if (InNetwork(*device, network)) return {};

    const std::string name(interfaceName);
    const std::uint8_t prefix = GuessedPrefixLength(*device);
    const std::string suggestion =
        DottedQuad(SuggestedLocalAddress(*device, prefix)) + "/" + std::to_string(prefix);
    std::string text = std::string(deviceAddress) + " was heard on " + name;
    text += networks.empty() ? ", which has no IPv4 address"
                             : ", whose networks are " + NetworksText(networks);
    text += "; this computer can reach it only with an address in the device's network on " + name +
            ", for example: sudo ip addr add " + suggestion + " dev " + ShellWord(name) +
            " (the prefix /" + std::to_string(prefix) +
            " is a guess: use the device's own network if you know it)";
    return text;
}

}  // namespace kx
