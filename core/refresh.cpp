#include "core/refresh.h"

#include <algorithm>
#include <charconv>

#include "core/event_text.h"
#include "core/text_format.h"

namespace kx {

std::uint32_t MinuteCount(std::uint32_t elapsedSeconds) {
    const std::uint32_t whole = elapsedSeconds / 60;
    const std::uint32_t rest = elapsedSeconds % 60;
    if (rest == 30) return (whole % 2 == 0) ? whole : whole + 1;
    return rest > 30 ? whole + 1 : whole;
}

namespace {

void AppendNumber(std::string& out, std::uint32_t value) {
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The part of a row text that tells how long ago a stale device was heard.
void AppendAgeText(std::string& out, std::uint32_t elapsedMs) {
    const std::uint32_t seconds = elapsedMs / 1000;
    out += "  (";
    if (seconds < 60) {
        AppendNumber(out, seconds);
        out += " sec ago)";
    } else {
        AppendNumber(out, MinuteCount(seconds));
        out += " min ago)";
    }
}

}  // namespace

const RowView& IdleRow() {
    static const RowView idle{Colour::Gray, "   ", Colour::BtnFace};
    return idle;
}

void RefreshDevices(RefreshFrame& frame, DeviceTable& table, std::uint32_t now,
                    std::string_view thousandsSeparator, TimeOfDaySource& timeOfDay,
                    FinderEventSink& events) {
    frame.vendorPanel.clear();
    frame.vendorPanel += "Veltrane packets: ";
    frame.vendorPanel += NumberStyle(table.VendorPackets, thousandsSeparator);
    frame.otherPanel.clear();
    frame.otherPanel += "non-Veltrane: ";
    AppendNumber(frame.otherPanel, table.OtherPackets);
    frame.deviceCountLabel.clear();
    frame.deviceCountLabel += "Number of KX7300 devices: ";
    AppendNumber(frame.deviceCountLabel, table.DeviceCount);
    frame.rowCount = std::min<unsigned>(table.DeviceCount, kSlotCount);
    frame.liveCount = 0;

    for (unsigned i = 1; i <= frame.rowCount; ++i) {
        TKarta& slot = table.Devices[i];
        // The unsigned difference stays right across a wrap of TickCount.
        const std::uint32_t elapsed = now - slot.LastSeen;
        const bool live = elapsed < kLiveWindowMs;

        if (!live && slot.Connected) {
            slot.Connected = false;
            FinderEvent lost;
            lost.kind = FinderEventKind::Lost;
            lost.slot = i;
            lost.address = slot.IP;
            lost.tick = now;
            lost.timeOfDay = timeOfDay.TimeOfDayText();
            events.Emit(lost);
        }
        if (live) ++frame.liveCount;

        // IP, three spaces, the serial (none while it is 0), three spaces, the age.
        RowView& row = frame.rows[i - 1];
        row.lamp = live ? Colour::Lime : Colour::Red;
        row.caption.assign(slot.IP);
        row.caption += "   ";
        if (slot.Serial != 0) AppendNumber(row.caption, slot.Serial);
        row.caption += "   ";
        if (!live) AppendAgeText(row.caption, elapsed);
        row.labelColour = Colour::White;
    }

    frame.applicationTitle.clear();

    frame.applicationTitle += "[";
    AppendNumber(frame.applicationTitle, frame.liveCount);
    frame.applicationTitle += "/";
    AppendNumber(frame.applicationTitle, table.DeviceCount);
    frame.applicationTitle += "] KX.NET quick finder";
}

void RefreshDevices(RefreshFrame& frame, DeviceTable& table, std::uint32_t now,
                    std::string_view thousandsSeparator, TimeOfDaySource& timeOfDay, LogPane& log) {
    PaneWriter pane(log);
    RefreshDevices(frame, table, now, thousandsSeparator, timeOfDay, pane);
}

RefreshFrame RefreshDevices(DeviceTable& table, std::uint32_t now,
                            std::string_view thousandsSeparator, TimeOfDaySource& timeOfDay,
                            LogPane& log) {
    RefreshFrame frame;
    RefreshDevices(frame, table, now, thousandsSeparator, timeOfDay, log);
    return frame;
}

}  // namespace kx
