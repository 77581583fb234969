// What the "MAC addr." sweep needs of the system's ARP service.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kx {

using MacAddress = std::array<std::uint8_t, 6>;

class HardwareAddressService {
public:
    virtual ~HardwareAddressService() = default;
    // The hardware address of the IPv4 address text, or six zero bytes when
    // the query fails. Blocks the calling thread for a bounded time.
    virtual MacAddress GetMac(const std::string& ipText) = 0;
};

}  // namespace kx
