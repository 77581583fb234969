// "Reach from this computer": which temporary address this computer may take
// in an unreachable device's network, and the words that go with it. The
// network is the guessed one of the reachability text; the candidates start
// with the address that text suggests, so the one-click way and the command
// agree where they can.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/reachability.h"

namespace kx {

// The network part of an IPv4 address as a mask in host byte order: 0 for a
// prefix of 0, all ones for 32 or more.
std::uint32_t NetworkMask(std::uint8_t prefixLength);

// The device's network as the reachability text guesses it: 10.77.0.0/24
// for 10.77.0.9.
Ipv4Network GuessedNetwork(std::uint32_t deviceAddress);

// Up to `count` addresses of the device's network for this computer, in the
// order to try them: the suggested one (host part 250, or 251), then
// downwards, then upwards from it. Never the device's own address, the
// network's address or its broadcast address.
std::vector<std::uint32_t> CandidateAddresses(std::uint32_t deviceAddress, std::size_t count);

// The remedy the reachability text shows, as a command line:
// "sudo ip addr add 198.18.5.250/24 dev enp3s0".
std::string AddAddressCommand(std::uint32_t deviceAddress, std::string_view interfaceName);

// The command that undoes an address this computer holds:
// "sudo ip addr del 198.18.5.250/24 dev enp3s0".
std::string RemoveAddressCommand(const Ipv4Network& address, std::string_view interfaceName);

// "10.77.0.250/24"
std::string NetworkText(const Ipv4Network& network);

}  // namespace kx
