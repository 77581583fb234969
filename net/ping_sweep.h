// The "Ping all" command: one echo to every known device in slot order, an
// event before and after each.
#pragma once

#include "core/device_table.h"
#include "core/finder_events.h"
#include "core/seams.h"
#include "net/echo_component.h"

namespace kx {

// Runs the whole sweep on the calling thread and returns when the last
// device's outcome is told. The table is only read.
void PingAllDevices(DeviceTable& table, EchoComponent& Ping, TickSource& clock,
                    FinderEventSink& events, CheckBox& cbLogPackets);

// The same with the events written into a log pane as its lines.
void PingAllDevices(DeviceTable& table, EchoComponent& Ping, TickSource& clock, LogPane& log,
                    CheckBox& cbLogPackets);

}  // namespace kx
