#include "core/device_report.h"

namespace kx {

namespace {

std::string SerialText(const TKarta& slot) {
    return slot.Serial != 0 ? std::to_string(slot.Serial) : std::string();
}

std::string MacText(const DeviceFacts& facts) {
    return facts.hardwareAddress ? HardwareAddressText(*facts.hardwareAddress) : std::string();
}

}  // namespace

std::string SecondsText(std::uint32_t ms) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

Reachability SlotReachability(const DeviceTable& table, const DeviceFactsTable& facts,
                              unsigned slot, const InterfaceLookup& interfaces,
                              std::size_t mostNetworks) {
    const unsigned index = facts[slot].interfaceIndex;
    if (index == 0) return {};
    const InterfaceView view = interfaces(index);
    return ReachabilityOf(table.Devices[slot].IP, view.name, view.networks, mostNetworks);
}

std::string SlotReachabilityText(const DeviceTable& table, const DeviceFactsTable& facts,
                                 unsigned slot, const InterfaceLookup& interfaces) {
    return SlotReachability(table, facts, slot, interfaces).text;
}

std::string DeviceListText(const DeviceTable& table, const DeviceFactsTable& facts,
                           std::uint32_t now, const InterfaceLookup& interfaces,
                           const DeviceNames& names) {
    std::string text =
        "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\t"
        "name\n";
    for (unsigned k = 1; k <= table.DeviceCount; ++k) {
        const TKarta& slot = table.Devices[k];
        const unsigned index = facts[k].interfaceIndex;
        text += slot.IP + "\t" + SerialText(slot) + "\t" + MacText(facts[k]) + "\t" +
                (slot.Connected ? "live" : "lost") + "\t" +
                std::to_string((now - slot.LastSeen) / 1000) + "\t" +
                (index != 0 ? interfaces(index).name : std::string()) + "\t" +
                names.NameOf(table, facts, k) + "\n";
    }
    return text;
}

std::string DeviceDetailsText(const DeviceTable& table, const DeviceFactsTable& facts,
                              unsigned slot, std::uint32_t now, const InterfaceLookup& interfaces,
                              const DeviceNames& names) {
    const TKarta& device = table.Devices[slot];
    const DeviceFacts& f = facts[slot];
    const InterfaceView view =
        f.interfaceIndex != 0 ? interfaces(f.interfaceIndex) : InterfaceView{};

    std::string text = "Address: " + device.IP + "\n";
    const std::string name = names.NameOf(table, facts, slot);
    text += "Name: " + (name.empty() ? std::string("none") : name) + "\n";
    const std::string serial = SerialText(device);
    text += "Serial number: " + (serial.empty() ? std::string("none") : serial) + "\n";
    const std::string mac = MacText(f);
    text += "Hardware address: " + (mac.empty() ? std::string("not known") : mac) + "\n";
    if (view.name.empty())
        text += "Interface: not known\n";
    else
        text += "Interface: " + view.name + ", networks " + NetworksText(view.networks) + "\n";
    text += "First heard: " + f.firstHeardText + "\n";
    text += "Last heard: " + SecondsText(now - device.LastSeen) + " ago\n";
    text += "Lost this session: " + std::to_string(f.lossCount) +
            (f.lossCount == 1 ? " time, " : " times, ") +
            SecondsText(facts.LostMsTotal(table, slot, now)) + " in total\n";
    std::string rtt = "not pinged";
    if (f.lastEchoFailed)
        rtt = "no reply to the last echo";
    else if (f.lastRoundTripMs)
        rtt = std::to_string(*f.lastRoundTripMs) + " ms";
    text += "Last round-trip time: " + rtt + "\n";
    const std::string reach = ReachabilityText(device.IP, view.name, view.networks);
    if (view.name.empty())
        text += "Reachability: not known, nor where it was heard\n";
    else
        text += "Reachability: " + (reach.empty() ? "in a network of " + view.name : reach) + "\n";
    return text;
}

}  // namespace kx
