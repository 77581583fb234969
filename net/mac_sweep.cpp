#include "net/mac_sweep.h"

#include <string>

#include "core/text_format.h"

namespace kx {

namespace {

// 00-16-42: the device maker's vendor prefix.
bool HasVendorPrefix(const MacAddress& mac) {
    return mac[0] == 0x00 && mac[1] == 0x16 && mac[2] == 0x42;
}

}  // namespace

void QueryAllHardwareAddresses(DeviceTable& table, HardwareAddressService& arp, LogPane& log,
                               CheckBox& cbLogPackets) {
    if (table.DeviceCount == 0) return;
    cbLogPackets.SetChecked(false);
    if (table.DeviceCount > 1) log.Add(std::string(55, '-'));

    const unsigned n = table.DeviceCount;
    for (unsigned i = 1; i <= n; ++i) {
        const MacAddress b = arp.GetMac(table.Devices[i].IP);
        std::string line = table.Devices[i].IP + " >> ";
        for (unsigned j = 0; j < 5; ++j)
            line += HexByte(b[j]) + ":";
        line += HexByte(b[5]);
        if (HasVendorPrefix(b)) {
            table.Devices[i].Serial = b[4] * 256u + b[5];
            line += "  (KX.NET)";
        }
        log.Add(line);
    }
}

}  // namespace kx
