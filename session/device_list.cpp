#include "session/device_list.h"

#include <net/if.h>

#include "core/json_line.h"

namespace kx {

InterfaceView InterfaceByIndex(unsigned index) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return {};
    return InterfaceView{name, {}};
}

std::string DeviceListJson(const DeviceTable& table, const DeviceFactsTable& facts,
                           std::uint32_t now, const InterfaceLookup& interfaces,
                           const DeviceNames& names) {
    std::string text = "[";
    for (unsigned k = 1; k <= table.DeviceCount; ++k) {
        const TKarta& device = table.Devices[k];
        const DeviceFacts& f = facts[k];
        JsonLine line;
        line.Number("slot", k).String("address", device.IP);
        if (device.Serial != 0)
            line.Number("serial", device.Serial);
        else
            line.Null("serial");
        if (f.hardwareAddress)
            line.String("mac", HardwareAddressText(*f.hardwareAddress));
        else
            line.Null("mac");
        line.String("state", device.Connected ? "live" : "lost")
            .Number("seconds", (now - device.LastSeen) / 1000);
        const std::string interface =
            f.interfaceIndex != 0 ? interfaces(f.interfaceIndex).name : "";
        if (interface.empty())
            line.Null("interface");
        else
            line.String("interface", interface);
        const std::string name = names.NameOf(table, facts, k);
        if (name.empty())
            line.Null("name");
        else
            line.String("name", name);
        if (k > 1) text += ",";
        text += line.Text();
    }
    return text + "]\n";
}

std::string DeviceList(bool json, const DeviceTable& table, const DeviceFactsTable& facts,
                       std::uint32_t now, const InterfaceLookup& interfaces,
                       const DeviceNames& names) {
    return json ? DeviceListJson(table, facts, now, interfaces, names)
                : DeviceListText(table, facts, now, interfaces, names);
}

}  // namespace kx
