// What the finder learns about each occupied slot beyond the device table:
// where and when it was heard, how often and how long it was lost, its last
// round-trip time and hardware address. It lives beside the table (the table
// itself stays as it is) and follows the finder's events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/device_table.h"
#include "core/finder_events.h"
#include "core/seams.h"

namespace kx {

using HardwareAddress = MacAddress;

struct DeviceFacts {
    unsigned interfaceIndex = 0;  // last heard on; 0 while unknown
    std::string firstHeardText;   // time of day of the discovery
    std::uint32_t firstHeardTick = 0;
    unsigned lossCount = 0;         // connections lost this session
    std::uint32_t lostMsTotal = 0;  // silence of the losses that ended
    std::uint32_t silentSince = 0;  // LastSeen when the current loss began
    std::optional<std::int32_t> lastRoundTripMs;
    bool lastEchoFailed = false;  // the newest echo got no reply
    std::optional<HardwareAddress> hardwareAddress;
};

class DeviceFactsTable {
public:
    // Follows the finder's events: a discovery starts the slot's facts
    // afresh, a loss and a return count the losses and their silence, an
    // echo's outcome and a hardware address are kept for every slot with
    // that address (a failed query, six zero bytes, changes nothing).
    void Observe(const DeviceTable& table, const FinderEvent& event);
    // The clear command: every slot is forgotten.
    void Clear() { known_ = 0; }

    // Every occupied slot with this sender address was heard on `index`.
    void HeardOn(const DeviceTable& table, const std::string& senderAddress, unsigned index);

    // Slot 1 to 10.
    const DeviceFacts& operator[](unsigned slot) const { return facts_.at(slot - 1); }

    // The silence of every loss of the slot so far, the running one included.
    std::uint32_t LostMsTotal(const DeviceTable& table, unsigned slot, std::uint32_t now) const;

private:
    std::array<DeviceFacts, kSlotCount> facts_{};
    unsigned known_ = 0;  // slots 1..known_ have facts
};

// "00:16:42:01:02:05", as the "MAC addr." sweep writes it.
std::string HardwareAddressText(const HardwareAddress& mac);

}  // namespace kx
