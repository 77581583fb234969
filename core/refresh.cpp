#include "refresh.h"

#include <algorithm>

#include "text_format.h"

namespace kx {

std::uint32_t MinuteCount(std::uint32_t elapsedSeconds) {
    const std::uint32_t whole = elapsedSeconds / 60;
    const std::uint32_t rest = elapsedSeconds % 60;
    if (rest == 30) return (whole % 2 == 0) ? whole : whole + 1;
    return rest > 30 ? whole + 1 : whole;
}

std::string AgeText(std::uint32_t elapsedMs) {
    const std::uint32_t seconds = elapsedMs / 1000;
    if (seconds < 60) return "  (" + std::to_string(seconds) + " sec ago)";
    return "  (" + std::to_string(MinuteCount(seconds)) + " min ago)";
}

RefreshFrame RefreshDevices(DeviceTable& table, std::uint32_t now,
                            std::string_view thousandsSeparator, TimeOfDaySource& timeOfDay,
                            LogPane& log) {
    RefreshFrame frame;
    frame.vendorPanel = "Veltrane packets: " + NumberStyle(table.VendorPackets, thousandsSeparator);
    frame.otherPanel = "non-Veltrane: " + std::to_string(table.OtherPackets);
    frame.deviceCountLabel = "Number of KX7300 devices: " + std::to_string(table.DeviceCount);
    frame.rowCount = std::min<unsigned>(table.DeviceCount, kSlotCount);

    for (unsigned i = 1; i <= frame.rowCount; ++i) {
        TKarta& slot = table.Devices[i];
        // The unsigned difference stays right across a wrap of TickCount.
        const std::uint32_t elapsed = now - slot.LastSeen;
        const bool live = elapsed < kLiveWindowMs;
        const std::string serialText = slot.Serial == 0 ? "" : std::to_string(slot.Serial);
        const std::string ageText = live ? "" : AgeText(elapsed);

        if (!live && slot.Connected) {
            log.Add(slot.IP + ": Connection lost at " + timeOfDay.TimeOfDayText());
            slot.Connected = false;
        }
        if (live) ++frame.liveCount;

        RowView& row = frame.rows[i - 1];
        row.lamp = live ? Colour::Lime : Colour::Red;
        row.caption = slot.IP + "   " + serialText + "   " + ageText;
        row.labelColour = Colour::White;
    }

    frame.applicationTitle = "[" + std::to_string(frame.liveCount) + "/" +
                             std::to_string(table.DeviceCount) + "] KX.NET quick finder";
    return frame;
}

}  // namespace kx
