// The watch's JSON rendering of the finder's events: one object per event,
// with the time it happened and the event's name first.
#pragma once

#include <ctime>
#include <optional>

#include "core/device_facts.h"
#include "core/device_names.h"
#include "core/device_table.h"
#include "core/finder_events.h"
#include "core/json_line.h"

namespace kx::watch {

// A JSON object that starts with the time `at` (a CLOCK_REALTIME reading)
// and the event's name.
JsonLine EventObject(std::string_view name, const timespec& at);

// What the events tell of the device they are about.
struct DeviceView {
    const DeviceTable& table;
    const DeviceFactsTable& facts;
    const DeviceNames& names;
};

// The object of `event`, which happened at `at`; none for the events that
// only pace the log pane (a sweep's start, an echo sent). The device's
// serial number is read from the table, its name (null when it has none)
// from `names`.
std::optional<JsonLine> EventJson(const FinderEvent& event, const DeviceView& device,
                                  const timespec& at);

}  // namespace kx::watch
