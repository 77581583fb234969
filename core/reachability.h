// Why a device may not be reachable: its address lies outside every IPv4
// network of the interface it was heard on. Plain values in, the sentence
// for the user out; the interface's networks come from the caller.
#pragma once

#include <cstddef>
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
// part 250, or 251 when the device itself has 250. A link-local one stays
// out of 169.254.0.0/24 and 169.254.255.0/24, which RFC 3927 reserves: it
// takes the device's third byte, moved to 1 or 254 from those two.
std::uint32_t SuggestedLocalAddress(std::uint32_t deviceAddress, std::uint8_t prefixLength);

// 169.254.0.0/24 or 169.254.255.0/24: link-local, but no host's (RFC 3927).
bool ReservedLinkLocal(std::uint32_t address);

// The interface name as a shell reads it back: as it is when it holds only
// letters, digits and . _ - @, single-quoted otherwise.
std::string ShellWord(std::string_view word);

// Every network is named unless a text is told to name fewer.
constexpr std::size_t kEveryNetwork = static_cast<std::size_t>(-1);

// What stands between this computer and a device, in one sentence, and the
// remedy's command as it stands in that sentence (empty without one), so
// that a front end laying the text into lines can keep the command whole.
struct Reachability {
    std::string text;
    std::string command;
};

// Nothing when the device's address is a host of one of the networks, or
// when the interface or the address is not known. Outside every network:
// the explanation with the remedy, for example "198.18.5.7 was heard on
// eth0, whose networks are 10.0.0.5/24; ...". The network's own address or
// its broadcast address as the sender: what that address is, since no
// device can be reached there. At most `mostNetworks` networks are named.
Reachability ReachabilityOf(std::string_view deviceAddress, std::string_view interfaceName,
                            std::span<const Ipv4Network> networks,
                            std::size_t mostNetworks = kEveryNetwork);
std::string ReachabilityText(std::string_view deviceAddress, std::string_view interfaceName,
                             std::span<const Ipv4Network> networks);

// "10.0.0.5/24, 10.1.0.1/16", or "none" without any; beyond `most` networks,
// "10.0.0.5/24, 10.0.1.5/24 and 498 more".
std::string NetworksText(std::span<const Ipv4Network> networks, std::size_t most = kEveryNetwork);

}  // namespace kx
