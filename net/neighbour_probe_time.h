// How long the kernel takes to give up on resolving a neighbour: what the
// neighbour-table query waits for at most.
#pragma once

#include <chrono>
#include <string>

namespace kx {

// (mcast_solicit + app_solicit) x retrans_time_ms as the system sets them for
// the interface, or the kernel's defaults where they can't be read.
std::chrono::milliseconds NeighbourProbeTime(const std::string& interfaceName);

}  // namespace kx
