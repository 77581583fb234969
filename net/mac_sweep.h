// The "MAC addr." sweep: the hardware address of every known device, one
// after the other, logged; a device maker's address also gives the serial.
#pragma once

#include "device_table.h"
#include "hardware_address_service.h"
#include "seams.h"

namespace kx {

// Runs on the window thread and holds it until the last line is written.
void QueryAllHardwareAddresses(DeviceTable& table, HardwareAddressService& arp, LogPane& log,
                               CheckBox& cbLogPackets);

}  // namespace kx
