// The "Ping all" command: one echo to every known device in slot order, one
// log line per device.
#pragma once

#include "core/device_table.h"
#include "core/seams.h"
#include "net/echo_component.h"

namespace kx {

// Runs the whole sweep on the calling thread and returns when the last
// device's line is written. The table is only read.
void PingAllDevices(DeviceTable& table, EchoComponent& Ping, TickSource& clock, LogPane& log,
                    CheckBox& cbLogPackets);

}  // namespace kx
