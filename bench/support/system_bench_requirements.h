// What the whole-program benchmarks need of the machine: network namespaces
// and raw sockets (root). Empty when all is there, else what is missing, for
// a benchmark program's set-up to return.
#pragma once

#include <string>

#include "requirements.h"

namespace kx::bench {

inline std::string SystemBenchUnmet() {
    for (const test::Unmet& unmet : {test::NetworkNamespaces(), test::RawSockets()})
        if (unmet) return *unmet;
    return {};
}

}  // namespace kx::bench
