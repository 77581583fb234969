#include "startup/resource_limits.h"

#include <cerrno>
#include <cstring>

namespace kx {

namespace {

// Raises the soft limit of `resource` to its hard one (all of it, or only
// when below `need`); returns the soft limit then in force.
rlim_t RaiseSoftLimit(int resource, rlim_t need, bool always) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return RLIM_INFINITY;  // can't tell: let it try
    const bool below = limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need;
    if (limit.rlim_cur != limit.rlim_max && (always || below)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(resource, &raised) == 0) return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

bool TooLow(rlim_t limit, rlim_t need) { return limit != RLIM_INFINITY && limit < need; }

std::string Megabytes(rlim_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

std::string SecureResources(const ResourceNeeds& needs) {
    const rlim_t descriptors = RaiseSoftLimit(RLIMIT_NOFILE, needs.descriptors, true);
    if (TooLow(descriptors, needs.descriptors))
        return "only " + std::to_string(descriptors) +
               " files may be open at once (ulimit -n), and the finder needs " +
               std::to_string(needs.descriptors);
    const rlim_t address = RaiseSoftLimit(RLIMIT_AS, needs.addressBytes, false);
    if (TooLow(address, needs.addressBytes))
        return "the address space is limited to " + Megabytes(address) +
               " (ulimit -v), and the finder needs " + Megabytes(needs.addressBytes);
    return {};
}

}  // namespace kx
