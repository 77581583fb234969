// What the watch says when it can't start because the ICMP socket of --ping
// can't be had: the permission hint when the user may not open one, else
// the cause (out of descriptors, out of memory), never a bare "Unable to get
// ping handle" that leaves the user guessing.
#pragma once

#include <string>

#include "net/icmp_echo.h"

namespace kx::watch {

// One line without its line end; `programPath` is the program a capability
// would be given to.
std::string EchoFailureText(const EchoServiceError& error, const std::string& programPath);

}  // namespace kx::watch
