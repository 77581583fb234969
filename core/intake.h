// The datagram intake: what happens to each datagram the listener receives.
// It tells beacons from other traffic by the sender port, counts, finds or
// takes the sending device's slot and writes the event and packet lines.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "core/beacon.h"
#include "core/device_table.h"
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

struct IntakeContext {
    TickSource& clock;
    TimeOfDaySource& timeOfDay;
    LogPane& log;
    // How long before now the datagram arrived, in milliseconds: its slot's
    // LastSeen and the time of day of its lines are those of its arrival.
    std::uint32_t arrivalAge = 0;
};

// Handles one datagram. Runs on the window thread, one datagram at a time.
// Errors (the counter overflow) leave done what was done before them.
void IdUDPServer1UDPRead(DeviceTable& table, const std::string& senderAddress,
                         std::uint16_t senderPort, std::span<const std::uint8_t> payload,
                         IntakeFlags flags, IntakeContext& context);

}  // namespace kx
