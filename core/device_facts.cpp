#include "core/device_facts.h"

#include "core/text_format.h"

namespace kx {

void DeviceFactsTable::Observe(const DeviceTable& table, const FinderEvent& event) {
    if (event.kind == FinderEventKind::Discovered) {
        if (event.slot < 1 || event.slot > kSlotCount) return;
        DeviceFacts& facts = facts_[event.slot - 1];
        facts = DeviceFacts{};
        facts.firstHeardTick = event.tick;
        facts.firstHeardText = event.timeOfDay;
        if (event.slot > known_) known_ = event.slot;
        return;
    }
    if (event.kind == FinderEventKind::Lost || event.kind == FinderEventKind::Back) {
        if (event.slot < 1 || event.slot > known_ || event.slot > table.DeviceCount) return;
        DeviceFacts& facts = facts_[event.slot - 1];
        if (event.kind == FinderEventKind::Lost) {
            ++facts.lossCount;
            facts.silentSince = table.Devices[event.slot].LastSeen;
        } else {
            facts.lostMsTotal += event.tick - facts.silentSince;
        }
        return;
    }
    if (event.kind != FinderEventKind::PingResult && event.kind != FinderEventKind::HardwareAddress)
        return;
    // By address: a single device's echo runs over a table of its own.
    if (event.kind == FinderEventKind::HardwareAddress && event.mac == HardwareAddress{}) return;
    for (unsigned k = 1; k <= table.DeviceCount && k <= known_; ++k) {
        if (table.Devices[k].IP != event.address) continue;
        DeviceFacts& facts = facts_[k - 1];
        if (event.kind == FinderEventKind::HardwareAddress) {
            facts.hardwareAddress = event.mac;
        } else {
            facts.lastEchoFailed = !event.replied;
            if (event.replied) facts.lastRoundTripMs = event.elapsedMs;
        }
    }
}

void DeviceFactsTable::HeardOn(const DeviceTable& table, const std::string& senderAddress,
                               unsigned index) {
    // Runs for every datagram: the cheap test first, so a device heard on its
    // usual interface costs no text comparison.
    for (unsigned k = 1; k <= table.DeviceCount && k <= known_; ++k)
        if (facts_[k - 1].interfaceIndex != index && table.Devices[k].IP == senderAddress)
            facts_[k - 1].interfaceIndex = index;
}

std::uint32_t DeviceFactsTable::LostMsTotal(const DeviceTable& table, unsigned slot,
                                            std::uint32_t now) const {
    const DeviceFacts& facts = facts_.at(slot - 1);
    std::uint32_t total = facts.lostMsTotal;
    // Adds a silence still running: 8000 stored, silent since 20000 and now 23000 gives 11000.
    // Without a recorded loss, silentSince has no start to count from.
    if (slot <= table.DeviceCount && !table.Devices[slot].Connected && facts.lossCount > 0)
        total += now - facts.silentSince;
    return total;
}

std::string HardwareAddressText(const HardwareAddress& mac) {
    std::string text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i > 0) text += ':';
        text += HexByte(mac[i]);
    }
    return text;
}

}  // namespace kx
