// The texts the device menu copies and the details window shows, built from
// the device table, the facts beside it and what is known of the interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/device_facts.h"
#include "core/device_names.h"
#include "core/device_table.h"
#include "core/reachability.h"

namespace kx {

struct InterfaceView {
    std::string name;                   // empty when the index is not known
    std::vector<Ipv4Network> networks;  // its IPv4 addresses
};

// What is known of the interface with this index; index 0 is never known.
using InterfaceLookup = std::function<InterfaceView(unsigned index)>;

// The reachability text of slot `slot`, empty when there is nothing to say;
// at most `mostNetworks` of the interface's networks are named.
Reachability SlotReachability(const DeviceTable& table, const DeviceFactsTable& facts,
                              unsigned slot, const InterfaceLookup& interfaces,
                              std::size_t mostNetworks = kEveryNetwork);
std::string SlotReachabilityText(const DeviceTable& table, const DeviceFactsTable& facts,
                                 unsigned slot, const InterfaceLookup& interfaces);

// A header line and one line per known device, fields joined by tabs:
// address, serial, hardware address, live or lost, whole seconds since last
// heard, interface, name. Unknown fields are empty. Each line ends in a line
// break.
std::string DeviceListText(const DeviceTable& table, const DeviceFactsTable& facts,
                           std::uint32_t now, const InterfaceLookup& interfaces,
                           const DeviceNames& names);

// The details of slot `slot`, one "Name: value" line each; the device's
// own name from `names` second.
std::string DeviceDetailsText(const DeviceTable& table, const DeviceFactsTable& facts,
                              unsigned slot, std::uint32_t now, const InterfaceLookup& interfaces,
                              const DeviceNames& names);

// Milliseconds as seconds with one decimal: 1234 -> "1.2 s".
std::string SecondsText(std::uint32_t ms);

}  // namespace kx
