// The IPv4 addresses of this computer's interfaces, from rtnetlink: a dump
// of RTM_GETADDR, and a watch on RTNLGRP_IPV4_IFADDR that tells when they
// change. No privileges are needed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <linux/netlink.h>

#include "core/reachability.h"
#include "net/netlink_socket.h"

namespace kx {

struct InterfaceAddress {
    unsigned index = 0;
    Ipv4Network network;  // the local address and its prefix length
    bool operator==(const InterfaceAddress&) const = default;
};

// One RTM_NEWADDR message of the IPv4 family: its interface, local address
// (IFA_LOCAL, or IFA_ADDRESS without it) and prefix length. Nothing for any
// other message, another family, or a message too short for what it claims.
std::optional<InterfaceAddress> ParseAddressMessage(const nlmsghdr& message);

// Every IPv4 address of every interface, or nothing when the kernel could
// not be asked or its answer did not end within a second.
std::optional<std::vector<InterfaceAddress>> DumpIpv4Addresses();

// The interface's name, empty when no interface has the index.
std::string InterfaceName(unsigned index);

class InterfaceAddressWatch {
public:
    InterfaceAddressWatch();
    bool IsOpen() const { return joined_; }
    int Descriptor() const { return socket_.Descriptor(); }
    // Reads the notifications waiting; true when any told of an IPv4 address
    // added or removed, or when some were lost (the kernel's queue overran).
    bool TakeChanges();

private:
    NetlinkSocket socket_;
    bool joined_ = false;
};

}  // namespace kx
