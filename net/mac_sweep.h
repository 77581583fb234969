// The "MAC addr." sweep: the hardware address of every known device, one
// after the other, each answer an event; a device maker's address also gives
// the serial number.
#pragma once

#include "core/device_table.h"
#include "core/finder_events.h"
#include "core/seams.h"
#include "net/hardware_address_service.h"

namespace kx {

// Runs on the window thread and holds it until the last answer is told.
void QueryAllHardwareAddresses(DeviceTable& table, HardwareAddressService& arp,
                               FinderEventSink& events, CheckBox& cbLogPackets,
                               TickSource* clock = nullptr);

// The same with the events written into a log pane as its lines.
void QueryAllHardwareAddresses(DeviceTable& table, HardwareAddressService& arp, LogPane& log,
                               CheckBox& cbLogPackets);

}  // namespace kx
