// What makes a datagram a device's beacon: it comes from this UDP port and
// is this long. The finder listens on the same port.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

inline constexpr std::uint16_t kBeaconPort = 9021;
inline constexpr std::size_t kBeaconLength = 12;

}  // namespace kx
