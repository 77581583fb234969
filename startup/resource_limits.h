// The resources the finder needs before it may start: descriptors, address
// space and threads. Qt and GLib do not fail cleanly without them (a GLib abort,
// or a wait on the X server for ever), so start-up checks first and says
// which one is missing. No Qt here.
#pragma once

#include <sys/resource.h>

#include <string>

namespace kx {

struct ResourceNeeds {
    rlim_t descriptors;    // open files at once (RLIMIT_NOFILE)
    rlim_t addressBytes;   // address space (RLIMIT_AS)
    unsigned threads = 0;  // threads of its own at once, the first included (RLIMIT_NPROC)
};

// What the finder needs, with room above what it was measured to use: about
// 20 descriptors and 0.8 GB of address space (mostly thread stacks and
// malloc arenas reserved, not used), at rest and in a flood alike.
inline constexpr ResourceNeeds kFinderNeeds{64, rlim_t{1536} << 20};

// The threads the finder runs at once: the window's, the display's event
// reader, the bus connection's, the listener's receive thread and the
// platform theme's (GLib's workers), with room, and Qt's pool, which paints
// on up to one thread per processor and waits for them: a pool thread that
// can't start leaves the window unpainted for good.
unsigned FinderThreads(unsigned processors);

// kFinderNeeds with the threads for this machine's processors.
ResourceNeeds FinderNeeds();

// Raises the soft descriptor limit to the hard one, as servers do, and the
// soft address-space limit to the hard one when it is below the need. Then
// starts the threads needed (and ends them), raising the soft process limit
// to the hard one when they don't all start. Returns the one line (without
// its end) that says what is still too little, or empty when the needs are
// met.
std::string SecureResources(const ResourceNeeds& needs);

}  // namespace kx
