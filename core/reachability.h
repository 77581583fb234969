// Why a device may not be reachable: its address lies outside every IPv4
// network of the interface it was heard on. Plain values in, the sentence
// for the user out; the interface's networks come from the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kx {

// One IPv4 address of an interface with its prefix length; addresses in
// host byte order.
struct Ipv4Network {
    std::uint32_t address = 0;
    std::uint8_t prefixLength = 0;
    bool operator==(const Ipv4Network&) const = default;
};

// Strict dotted decimal: four numbers 0-255, nothing else.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);
std::string DottedQuad(std::uint32_t address);

bool InNetwork(std::uint32_t address, const Ipv4Network& network);

// The prefix the device's own network most likely has: /16 for link-local
// addresses (169.254.0.0/16 is one network by definition), /24 otherwise.
std::uint8_t GuessedPrefixLength(std::uint32_t deviceAddress);

// An address for this computer in the guessed network of the device: host
// part 250, or 251 when the device itself has 250.
std::uint32_t SuggestedLocalAddress(std::uint32_t deviceAddress, std::uint8_t prefixLength);

// The interface name as a shell reads it back: as it is when it holds only
// letters, digits and . _ - @, single-quoted otherwise.
std::string ShellWord(std::string_view word);

// Empty when the device's address lies in one of the networks, or when the
// interface or the address is not known; otherwise the explanation with the
// remedy, for example "198.18.5.7 was heard on eth0, whose networks are
// 10.0.0.5/24; ...".
std::string ReachabilityText(std::string_view deviceAddress, std::string_view interfaceName,
                             std::span<const Ipv4Network> networks);

// "10.0.0.5/24, 10.1.0.1/16", or "none" without any.
std::string NetworksText(std::span<const Ipv4Network> networks);

}  // namespace kx
