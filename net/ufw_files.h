// What an unprivileged user can read of ufw's settings: ufw.conf, the
// defaults, the user rules (root's alone on Debian) and whether the
// kxnet-finder application profile is installed.
#pragma once

#include <string>

#include "core/host_firewall.h"

namespace kx {

// `root` is "/" but in tests.
UfwFiles ReadUfwFiles(const std::string& root = "/");

}  // namespace kx
