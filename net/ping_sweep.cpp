#include "net/ping_sweep.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "core/event_text.h"

namespace kx {

void PingAllDevices(DeviceTable& table, EchoComponent& Ping, TickSource& clock,
                    FinderEventSink& events, CheckBox& cbLogPackets) {
    if (table.DeviceCount == 0) return;
    cbLogPackets.SetChecked(false);
    const unsigned n = table.DeviceCount;  // read once: the sweep covers these slots
    FinderEvent started;
    started.kind = FinderEventKind::SweepStarted;
    started.sweep = SweepKind::Ping;
    started.deviceCount = n;
    events.Emit(started);
    for (unsigned i = 1; i <= n; ++i) {
        Ping.SetAddress(table.Devices[i].IP);
        const std::string address = Ping.Address();
        FinderEvent sent;
        sent.kind = FinderEventKind::PingSent;
        sent.slot = i;
        sent.address = address;
        events.Emit(sent);
        // Read once the progress line shows, so the time is the echo's alone.
        const std::uint32_t before = clock.TickCount();
        const auto sentAt = std::chrono::steady_clock::now();
        const std::int32_t replies = Ping.SendEcho();
        const auto roundTrip = std::chrono::steady_clock::now() - sentAt;
        const std::uint32_t after = clock.TickCount();
        const std::string status = replies >= 1 ? std::string() : Ping.ErrorText();
        FinderEvent result;
        result.kind = FinderEventKind::PingResult;
        result.slot = i;
        result.address = address;
        result.tick = after;
        result.replied = replies >= 1;
        // Modulo 2^32 and read as signed, so a wrap of the counter between the
        // two readings still gives the true time.
        result.elapsedMs = static_cast<std::int32_t>(after - before);
        result.roundTripUs =
            std::chrono::duration_cast<std::chrono::microseconds>(roundTrip).count();
        result.status = status;
        events.Emit(result);
    }
}

void PingAllDevices(DeviceTable& table, EchoComponent& Ping, TickSource& clock, LogPane& log,
                    CheckBox& cbLogPackets) {
    PaneWriter pane(log);
    PingAllDevices(table, Ping, clock, pane, cbLogPackets);
}

}  // namespace kx
