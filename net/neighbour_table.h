// The hardware address of an IPv4 neighbour, from the kernel's neighbour
// (ARP) table over rtnetlink. An address the table does not hold yet is
// resolved by the kernel itself: one empty UDP datagram to the address makes
// it send its ARP requests, and the answer or the failure comes back as a
// neighbour notification. Needs no privileges; blocks the calling thread for
// at most the interface's own ARP probe time plus a margin.
#pragma once

#include <string>

#include "net/hardware_address_service.h"

namespace kx {

class NeighbourTable : public HardwareAddressService {
public:
    // Six zero bytes when the text is not a dotted IPv4 address, when the
    // address is not on a directly attached link that has carrier and ARP
    // (off-link, loopback, local, broadcast, no route), or when the kernel's
    // resolution fails or does not end in time.
    MacAddress GetMac(const std::string& ipText) override;
};

}  // namespace kx
