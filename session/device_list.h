// The table a finder tells --list: who is there now, one entry per device,
// as the lines of the window's "Copy device list" or as one JSON array.
#pragma once

#include <cstdint>
#include <string>

#include "core/device_facts.h"
#include "core/device_names.h"
#include "core/device_report.h"
#include "core/device_table.h"

namespace kx {

// The interface's name by its index, from the kernel; its networks are not
// needed here and left empty.
InterfaceView InterfaceByIndex(unsigned index);

// One JSON array, one object per known device in slot order: slot, address,
// serial (null when none), mac (null while not known), state ("live" or
// "lost"), seconds since last heard, interface (null while not known), name
// (null when it has none).
std::string DeviceListJson(const DeviceTable& table, const DeviceFactsTable& facts,
                           std::uint32_t now, const InterfaceLookup& interfaces,
                           const DeviceNames& names);

// The table as --list prints it: DeviceListJson, or DeviceListText
// (core/device_report.h).
std::string DeviceList(bool json, const DeviceTable& table, const DeviceFactsTable& facts,
                       std::uint32_t now, const InterfaceLookup& interfaces,
                       const DeviceNames& names);

}  // namespace kx
