#include "core/intake.h"

#include <limits>

#include "core/device_events.h"
#include "core/text_format.h"

namespace kx {

namespace {

std::uint32_t LittleEndianWord(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::string HexBytesEachFollowedBySpace(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        text += HexByte(b);
        text += ' ';
    }
    return text;
}

void HandleOtherPacket(DeviceTable& table, const std::string& senderAddress,
                       std::uint16_t senderPort, std::span<const std::uint8_t> payload,
                       IntakeFlags flags, LogPane& log) {
    CheckedIncrement(table.OtherPackets);
    if (!flags.logOthers) return;
    log.Add(senderAddress + ":" + std::to_string(senderPort) + " [" +
            HexBytesEachFollowedBySpace(payload) + "]");
}

std::string ArrivalTimeOfDay(IntakeContext& context) {
    return context.arrivalAge == 0 ? context.timeOfDay.TimeOfDayText()
                                   : context.timeOfDay.TimeOfDayTextBefore(context.arrivalAge);
}

}  // namespace

void CheckedIncrement(std::uint32_t& counter) {
    if (counter == std::numeric_limits<std::uint32_t>::max()) {
        counter = 0;
        throw IntegerOverflow();
    }
    ++counter;
}

void IdUDPServer1UDPRead(DeviceTable& table, const std::string& senderAddress,
                         std::uint16_t senderPort, std::span<const std::uint8_t> payload,
                         IntakeFlags flags, IntakeContext& context) {
    if (senderPort != kBeaconPort) {
        HandleOtherPacket(table, senderAddress, senderPort, payload, flags, context.log);
        return;
    }
    if (payload.size() != kBeaconLength) {
        context.log.Add("UDP packet from " + senderAddress +
                        " has wrong length: " + std::to_string(payload.size()) + " instead of 12!");
        return;
    }

    const std::uint32_t idLow = LittleEndianWord(payload, 0);
    const std::uint32_t idMid = LittleEndianWord(payload, 4);
    const std::uint32_t idHigh = LittleEndianWord(payload, 8);

    // Every occupied slot is visited; the highest-numbered match wins (the
    // table never holds one identity twice, so there is at most one).
    unsigned found = 0;
    for (unsigned k = 1; k <= table.DeviceCount; ++k) {
        const TKarta& slot = table.Devices[k];
        if (slot.IP == senderAddress && slot.IdHigh == idHigh && slot.IdMid == idMid &&
            slot.IdLow == idLow)
            found = k;
    }

    if (found != 0) {
        TKarta& slot = table.Devices[found];
        slot.LastSeen = context.clock.TickCount() - context.arrivalAge;
        if (!slot.Connected)
            context.log.Add(slot.IP + kConnectionEstablishedAt + ArrivalTimeOfDay(context));
        slot.Connected = true;
    } else if (table.DeviceCount < kSlotCount) {
        table.DeviceCount = static_cast<std::uint8_t>(table.DeviceCount + 1);
        TKarta& slot = table.Devices[table.DeviceCount];
        slot.IP = senderAddress;
        slot.Serial = 0;
        slot.LastSeen = context.clock.TickCount() - context.arrivalAge;
        slot.IdHigh = idHigh;
        slot.IdMid = idMid;
        slot.IdLow = idLow;
        slot.Connected = true;
        context.log.Add(slot.IP + kDiscoveredAt + ArrivalTimeOfDay(context));
    } else if (!table.FullTableReported) {
        // All ten rows are taken: the beacon is counted but not tracked, and
        // said so once until the next clear.
        table.FullTableReported = true;
        context.log.Add(senderAddress + ": Not tracked, all 10 device rows are in use");
    }

    CheckedIncrement(table.VendorPackets);
    if (flags.logBeacons)
        context.log.Add(senderAddress + "   [" + HexBytesEachFollowedBySpace(payload) + "]");
}

}  // namespace kx
