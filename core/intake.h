// The datagram intake: what happens to each datagram the listener receives.
// It tells beacons from other traffic by the sender port, counts, finds or
// takes the sending device's slot and tells what happened as events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "core/beacon.h"
#include "core/device_table.h"
#include "core/event_text.h"
#include "core/finder_events.h"
#include "core/seams.h"

namespace kx {

// Raised when a datagram counter would pass 4294967295; the counter is then 0.
class IntegerOverflow : public std::overflow_error {
public:
    IntegerOverflow() : std::overflow_error("Integer overflow") {}
};

// Adds one to a counter, trapping overflow: at the limit the counter wraps to
// 0 and IntegerOverflow is raised.
void CheckedIncrement(std::uint32_t& counter);

struct IntakeFlags {
    bool logBeacons = false;  // "log Veltrane packets"
    bool logOthers = false;   // "log other packets"
};

// What an intake is given besides the datagram: the clocks and where its
// events go (or a log pane, which gets them as its lines).
class IntakeContext {
public:
    // `arrivalAge`: how long before now the datagram arrived, in
    // milliseconds: its slot's LastSeen and its events' times are those of
    // its arrival.
    IntakeContext(TickSource& clock, TimeOfDaySource& timeOfDay, FinderEventSink& events,
                  std::uint32_t arrivalAge = 0)
        : clock(clock), timeOfDay(timeOfDay), events(events), arrivalAge(arrivalAge) {}
    IntakeContext(TickSource& clock, TimeOfDaySource& timeOfDay, LogPane& log,
                  std::uint32_t arrivalAge = 0)
        : clock(clock),
          timeOfDay(timeOfDay),
          writer_(std::in_place, log),
          events(*writer_),
          arrivalAge(arrivalAge) {}
    IntakeContext(const IntakeContext&) = delete;
    IntakeContext& operator=(const IntakeContext&) = delete;

    TickSource& clock;
    TimeOfDaySource& timeOfDay;

private:
    std::optional<PaneWriter> writer_;  // before `events`, which may refer to it

public:
    FinderEventSink& events;
    std::uint32_t arrivalAge = 0;
    // The datagram's arrival on `clock`, when the caller knows it: then the
    // clock is read only for the rare events that need the time of day.
    std::optional<std::uint32_t> arrivalTick;
};

// Handles one datagram. Runs on the window thread, one datagram at a time.
// Errors (the counter overflow) leave done what was done before them.
void IdUDPServer1UDPRead(DeviceTable& table, const std::string& senderAddress,
                         std::uint16_t senderPort, std::span<const std::uint8_t> payload,
                         IntakeFlags flags, IntakeContext& context);

}  // namespace kx
