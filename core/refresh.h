// The liveness refresh: turns the device table into what the window shows.
// Each tick decides for every shown slot whether it is live (a beacon less
// than 300 ms ago) or stale, builds the row text and logs each loss once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/colours.h"
#include "core/device_table.h"
#include "core/finder_events.h"
#include "core/seams.h"

namespace kx {

inline constexpr std::uint32_t kLiveWindowMs = 300;
inline constexpr int kRefreshIntervalMs = 150;

struct RowView {
    Colour lamp = Colour::Gray;
    std::string caption;
    Colour labelColour = Colour::White;
};

// What a row shows while its slot is not occupied (after start-up and the
// clear command): a grey lamp and three spaces on the button face.
const RowView& IdleRow();

// Everything one refresh writes to the window, in the order of the window's
// controls. Only the first rowCount rows are filled; the window's rows beyond
// are not to be touched: they stay idle rows, as start-up or the clear
// command painted them.
struct RefreshFrame {
    std::string vendorPanel;                 // status bar panel 0
    std::string otherPanel;                  // status bar panel 1
    std::string deviceCountLabel;            // lblKart
    unsigned rowCount = 0;                   // DeviceCount, at most 10
    std::array<RowView, kSlotCount> rows{};  // rows[0] is row 1
    unsigned liveCount = 0;
    std::string applicationTitle;
};

// The age of a stale row in minutes: seconds / 60.0 rounded to the nearest
// whole number, an exact half going to the even neighbour.
std::uint32_t MinuteCount(std::uint32_t elapsedSeconds);

// Runs one refresh over the table at the TickCount `now`. Marks slots that
// went stale as not connected and emits one Lost event for each, in slot
// order. Writes every field of `frame`; a frame kept from one tick to the
// next keeps its strings' storage, so a tick allocates nothing.
void RefreshDevices(RefreshFrame& frame, DeviceTable& table, std::uint32_t now,
                    std::string_view thousandsSeparator, TimeOfDaySource& timeOfDay,
                    FinderEventSink& events);

// The same with the events written into a log pane as its lines.
void RefreshDevices(RefreshFrame& frame, DeviceTable& table, std::uint32_t now,
                    std::string_view thousandsSeparator, TimeOfDaySource& timeOfDay, LogPane& log);

// The same, into a new frame.
RefreshFrame RefreshDevices(DeviceTable& table, std::uint32_t now,
                            std::string_view thousandsSeparator, TimeOfDaySource& timeOfDay,
                            LogPane& log);

}  // namespace kx
