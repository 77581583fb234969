// What the whole-program benchmarks need of the machine: network namespaces
// and raw sockets (root). Says on standard error what is missing.
#pragma once

#include <cstdio>

#include "requirements.h"

namespace kx::bench {

inline bool SystemBenchRequirementsMet(const char* program) {
    for (const test::Unmet& unmet : {test::NetworkNamespaces(), test::RawSockets()}) {
        if (unmet) {
            std::fprintf(stderr, "%s: %s\n", program, unmet->c_str());
            return false;
        }
    }
    return true;
}

}  // namespace kx::bench
