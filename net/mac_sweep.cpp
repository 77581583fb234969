#include "net/mac_sweep.h"

#include <string>

#include "core/event_text.h"

namespace kx {

void QueryAllHardwareAddresses(DeviceTable& table, HardwareAddressService& arp,
                               FinderEventSink& events, CheckBox& cbLogPackets, TickSource* clock) {
    if (table.DeviceCount == 0) return;
    cbLogPackets.SetChecked(false);
    const unsigned n = table.DeviceCount;
    FinderEvent started;
    started.kind = FinderEventKind::SweepStarted;
    started.sweep = SweepKind::HardwareAddress;
    started.deviceCount = n;
    if (clock != nullptr) started.tick = clock->TickCount();
    events.Emit(started);

    for (unsigned i = 1; i <= n; ++i) {
        const MacAddress b = arp.GetMac(table.Devices[i].IP);
        if (HasMakerPrefix(b)) table.Devices[i].Serial = MakerSerial(b);
        FinderEvent answer;
        answer.kind = FinderEventKind::HardwareAddress;
        answer.slot = i;
        answer.address = table.Devices[i].IP;
        if (clock != nullptr) answer.tick = clock->TickCount();
        answer.mac = b;
        answer.serial = HasMakerPrefix(b) ? MakerSerial(b) : 0;
        events.Emit(answer);
    }
}

void QueryAllHardwareAddresses(DeviceTable& table, HardwareAddressService& arp, LogPane& log,
                               CheckBox& cbLogPackets) {
    PaneWriter pane(log);
    QueryAllHardwareAddresses(table, arp, pane, cbLogPackets);
}

}  // namespace kx
