// The resources the finder needs before it may start: descriptors and
// address space. Qt and GLib do not fail cleanly without them (a GLib abort,
// or a wait on the X server for ever), so start-up checks first and says
// which one is missing. No Qt here.
#pragma once

#include <sys/resource.h>

#include <string>

namespace kx {

struct ResourceNeeds {
    rlim_t descriptors;   // open files at once (RLIMIT_NOFILE)
    rlim_t addressBytes;  // address space (RLIMIT_AS)
};

// What the finder needs, with room above what it was measured to use: about
// 20 descriptors and 0.8 GB of address space (mostly thread stacks and
// malloc arenas reserved, not used), at rest and in a flood alike.
inline constexpr ResourceNeeds kFinderNeeds{64, rlim_t{1536} << 20};

// Raises the soft descriptor limit to the hard one, as servers do, and the
// soft address-space limit to the hard one when it is below the need. Returns
// the one line (without its end) that says what is still too little, or
// empty when the needs are met.
std::string SecureResources(const ResourceNeeds& needs);

}  // namespace kx
