#include "net/ping_sweep.h"

#include <cstdint>
#include <string>

namespace kx {

void PingAllDevices(DeviceTable& table, EchoComponent& Ping, TickSource& clock, LogPane& log,
                    CheckBox& cbLogPackets) {
    if (table.DeviceCount == 0) return;
    cbLogPackets.SetChecked(false);
    if (table.DeviceCount > 1) log.Add(std::string(47, '-'));
    const unsigned n = table.DeviceCount;  // read once: the sweep covers these slots
    for (unsigned i = 1; i <= n; ++i) {
        Ping.SetAddress(table.Devices[i].IP);
        log.Add("Pinging " + Ping.Address() + " ...");
        log.RepaintNow();  // the progress line shows while the echo waits
        const std::uint32_t before = clock.TickCount();
        const std::int32_t replies = Ping.SendEcho();
        const std::uint32_t after = clock.TickCount();
        // Modulo 2^32 and read as signed, so a wrap of the counter between the
        // two readings still gives the true time.
        const auto elapsed = static_cast<std::int32_t>(after - before);
        const std::string text =
            replies >= 1 ? "Ping " + Ping.Address() + " ... OK (" + std::to_string(elapsed) + " ms)"
                         : "Ping " + Ping.Address() + " ... " + Ping.ErrorText();
        log.ReplaceLast(text);
        log.RepaintNow();
    }
}

}  // namespace kx
