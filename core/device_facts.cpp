#include "core/device_facts.h"

#include "core/text_format.h"

namespace kx {

void DeviceFactsTable::Observe(const DeviceTable& table, TimeOfDaySource& timeOfDay,
                               std::uint32_t arrivalAge) {
    const unsigned count = table.DeviceCount;
    if (count < known_) known_ = count;
    silent_ = 0;
    for (unsigned k = 1; k <= count; ++k) {
        const TKarta& slot = table.Devices[k];
        DeviceFacts& facts = facts_[k - 1];
        bool& wasConnected = connected_[k - 1];
        if (k > known_) {
            facts = DeviceFacts{};
            facts.firstHeardTick = slot.LastSeen;
            facts.firstHeardText = timeOfDay.TimeOfDayTextBefore(arrivalAge);
        } else if (wasConnected && !slot.Connected) {
            ++facts.lossCount;
            facts.silentSince = slot.LastSeen;
        } else if (!wasConnected && slot.Connected) {
            facts.lostMsTotal += slot.LastSeen - facts.silentSince;
        }
        wasConnected = slot.Connected;
        if (!wasConnected) ++silent_;
    }
    known_ = count;
}

void DeviceFactsTable::ObserveIntake(const DeviceTable& table, TimeOfDaySource& timeOfDay,
                                     std::uint32_t arrivalAge) {
    // The intake only adds devices and reconnects silent ones; with neither
    // possible there is nothing to compare.
    if (table.DeviceCount == known_ && silent_ == 0) return;
    Observe(table, timeOfDay, arrivalAge);
}

void DeviceFactsTable::HeardOn(const DeviceTable& table, const std::string& senderAddress,
                               unsigned index) {
    // Runs for every datagram: the cheap test first, so a device heard on its
    // usual interface costs no text comparison.
    for (unsigned k = 1; k <= table.DeviceCount && k <= known_; ++k)
        if (facts_[k - 1].interfaceIndex != index && table.Devices[k].IP == senderAddress)
            facts_[k - 1].interfaceIndex = index;
}

void DeviceFactsTable::EchoAnswered(const DeviceTable& table, const std::string& address,
                                    bool replied, std::int32_t roundTripMs) {
    for (unsigned k = 1; k <= table.DeviceCount && k <= known_; ++k) {
        if (table.Devices[k].IP != address) continue;
        facts_[k - 1].lastEchoFailed = !replied;
        if (replied) facts_[k - 1].lastRoundTripMs = roundTripMs;
    }
}

void DeviceFactsTable::HardwareAddressFound(const DeviceTable& table, const std::string& address,
                                            const HardwareAddress& mac) {
    if (mac == HardwareAddress{}) return;
    for (unsigned k = 1; k <= table.DeviceCount && k <= known_; ++k)
        if (table.Devices[k].IP == address) facts_[k - 1].hardwareAddress = mac;
}

std::uint32_t DeviceFactsTable::LostMsTotal(const DeviceTable& table, unsigned slot,
                                            std::uint32_t now) const {
    const DeviceFacts& facts = facts_.at(slot - 1);
    std::uint32_t total = facts.lostMsTotal;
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
