// The "MAC addr." sweep: the hardware address of every known device, one
// after the other, logged; a device maker's address also gives the serial.
#pragma once

#include "core/device_table.h"
#include "core/seams.h"
#include "net/hardware_address_service.h"

namespace kx {

// Runs on the window thread and holds it until the last line is written.
void QueryAllHardwareAddresses(DeviceTable& table, HardwareAddressService& arp, LogPane& log,
                               CheckBox& cbLogPackets);

}  // namespace kx
