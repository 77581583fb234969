// This computer's interfaces that are up (IFF_UP), each with its IPv4
// networks, as getifaddrs tells them: no privileges needed.
#pragma once

#include <optional>
#include <vector>

#include "core/diagnosis_text.h"

namespace kx {

// In the kernel's order; nothing when getifaddrs fails.
std::optional<std::vector<InterfaceState>> UpInterfaces();

}  // namespace kx
