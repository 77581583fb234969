#include "net/up_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <string>

namespace kx {

namespace {

std::uint32_t HostOrder(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

std::optional<std::vector<InterfaceState>> UpInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceState> interfaces;
    const auto find = [&](const std::string& name) {
        return std::find_if(interfaces.begin(), interfaces.end(),
                            [&](const InterfaceState& i) { return i.name == name; });
    };
    // The links first (one AF_PACKET entry each), then their addresses,
    // whose names may be labels ("eth0:1") of the link's.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || find(entry->ifa_name) != interfaces.end()) continue;
        interfaces.push_back({::if_nametoindex(entry->ifa_name), entry->ifa_name, {}});
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        std::string name = entry->ifa_name;
        name = name.substr(0, name.find(':'));
        const auto link = find(name);
        if (link == interfaces.end()) continue;  // down
        const std::uint32_t mask = entry->ifa_netmask ? HostOrder(entry->ifa_netmask) : 0xFFFFFFFFu;
        link->networks.push_back(
            {HostOrder(entry->ifa_addr), static_cast<std::uint8_t>(std::popcount(mask))});
    }
    ::freeifaddrs(list);
    return interfaces;
}

}  // namespace kx
