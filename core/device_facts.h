// What the finder learns about each occupied slot beyond the device table:
// where and when it was heard, how often and how long it was lost, its last
// round-trip time and hardware address. It lives beside the table (the table
// itself stays as it is) and follows it by watching it: Observe after every
// change of the table tells discoveries, losses and reconnections apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/device_table.h"
#include "core/seams.h"

namespace kx {

using HardwareAddress = std::array<std::uint8_t, 6>;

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
    // Compares the table with what it was at the last call: slots beyond the
    // former count are new devices (their facts start afresh), a slot that
    // went from connected to not was lost, and back again reconnected. A
    // smaller count (the clear command) forgets the slots beyond it. The time
    // of day is read only for a discovery: that of `arrivalAge` milliseconds
    // ago, when the datagram that made the change arrived (as its log line).
    void Observe(const DeviceTable& table, TimeOfDaySource& timeOfDay,
                 std::uint32_t arrivalAge = 0);
    // The same after an intake, which runs for every datagram: nothing to do
    // unless the table grew or a silent device may have come back.
    void ObserveIntake(const DeviceTable& table, TimeOfDaySource& timeOfDay,
                       std::uint32_t arrivalAge = 0);

    // Every occupied slot with this sender address was heard on `index`.
    void HeardOn(const DeviceTable& table, const std::string& senderAddress, unsigned index);

    void EchoAnswered(const DeviceTable& table, const std::string& address, bool replied,
                      std::int32_t roundTripMs);
    // A "MAC addr." answer; six zero bytes (a failed query) change nothing.
    void HardwareAddressFound(const DeviceTable& table, const std::string& address,
                              const HardwareAddress& mac);

    // Slot 1 to 10.
    const DeviceFacts& operator[](unsigned slot) const { return facts_.at(slot - 1); }

    // The silence of every loss of the slot so far, the running one included.
    std::uint32_t LostMsTotal(const DeviceTable& table, unsigned slot, std::uint32_t now) const;

private:
    std::array<DeviceFacts, kSlotCount> facts_{};
    std::array<bool, kSlotCount> connected_{};
    unsigned known_ = 0;
    unsigned silent_ = 0;  // slots up to known_ seen not connected
};

// "00:16:42:01:02:05", as the "MAC addr." sweep writes it.
std::string HardwareAddressText(const HardwareAddress& mac);

}  // namespace kx
