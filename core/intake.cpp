#include "core/intake.h"

#include <limits>

namespace kx {

namespace {

std::uint32_t LittleEndianWord(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// An event of this datagram: from its sender, at its arrival.
FinderEvent DatagramEvent(FinderEventKind kind, const std::string& senderAddress,
                          std::uint16_t senderPort, std::uint32_t arrivalTick) {
    FinderEvent event;
    event.kind = kind;
    event.address = senderAddress;
    event.port = senderPort;
    event.tick = arrivalTick;
    return event;
}

std::uint32_t ArrivalTick(IntakeContext& context) {
    return context.arrivalTick ? *context.arrivalTick
                               : context.clock.TickCount() - context.arrivalAge;
}

std::string ArrivalTimeOfDay(IntakeContext& context) {
    const std::uint32_t age =
        context.arrivalTick ? context.clock.TickCount() - *context.arrivalTick : context.arrivalAge;
    return age == 0 ? context.timeOfDay.TimeOfDayText()
                    : context.timeOfDay.TimeOfDayTextBefore(age);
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
        CheckedIncrement(table.OtherPackets);
        if (!flags.logOthers) return;
        FinderEvent event = DatagramEvent(FinderEventKind::OtherLogged, senderAddress, senderPort,
                                          ArrivalTick(context));
        event.bytes = payload;
        context.events.Emit(event);
        return;
    }
    const std::uint32_t arrival = ArrivalTick(context);
    if (payload.size() != kBeaconLength) {
        FinderEvent event =
            DatagramEvent(FinderEventKind::WrongLength, senderAddress, senderPort, arrival);
        event.length = payload.size();
        context.events.Emit(event);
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
        slot.LastSeen = arrival;
        if (!slot.Connected) {
            slot.Connected = true;
            FinderEvent event = DatagramEvent(FinderEventKind::Back, slot.IP, senderPort, arrival);
            event.slot = found;
            event.timeOfDay = ArrivalTimeOfDay(context);
            context.events.Emit(event);
        }
    } else if (table.DeviceCount < kSlotCount) {
        table.DeviceCount = static_cast<std::uint8_t>(table.DeviceCount + 1);
        TKarta& slot = table.Devices[table.DeviceCount];
        slot.IP = senderAddress;
        slot.Serial = 0;
        slot.LastSeen = arrival;
        slot.IdHigh = idHigh;
        slot.IdMid = idMid;
        slot.IdLow = idLow;
        slot.Connected = true;
        FinderEvent event =
            DatagramEvent(FinderEventKind::Discovered, slot.IP, senderPort, arrival);
        event.slot = table.DeviceCount;
        event.timeOfDay = ArrivalTimeOfDay(context);
        context.events.Emit(event);
    } else if (!table.FullTableReported) {
        // All ten rows are taken: the beacon is counted but not tracked, and
        // said so once until the next clear.
        table.FullTableReported = true;
        context.events.Emit(
            DatagramEvent(FinderEventKind::NotTracked, senderAddress, senderPort, arrival));
    }

    CheckedIncrement(table.VendorPackets);
    if (flags.logBeacons) {
        FinderEvent event =
            DatagramEvent(FinderEventKind::BeaconLogged, senderAddress, senderPort, arrival);
        event.bytes = payload;
        context.events.Emit(event);
    }
}

}  // namespace kx
