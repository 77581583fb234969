// The watch's JSON rendering of the finder's events: one object per event,
// with the time it happened and the event's name first, written straight
// onto the end of the output's queue.
#pragma once

#include <ctime>
#include <string>

#include "core/device_facts.h"
#include "core/device_names.h"
#include "core/device_table.h"
#include "core/finder_events.h"
#include "watch/event_time_text.h"

namespace kx::watch {

// What the events tell of the device they are about.
struct DeviceView {
    const DeviceTable& table;
    const DeviceFactsTable& facts;
    const DeviceNames& names;
};

// Appends the object of `event`, which happened at `at`, to `out` (no line
// end) and returns true; writes nothing and returns false for the events
// that only pace the log pane (a sweep's start, an echo sent). The device's
// serial number is read from the table, its name (null when it has none)
// from `names`; `times` keeps the text of the current second.
bool AppendEventJson(std::string& out, const FinderEvent& event, const DeviceView& device,
                     const timespec& at, EventTimeText& times);

}  // namespace kx::watch
