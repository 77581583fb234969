#include "watch/eventfd_dispatcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kx::watch {

EventFdDispatcher::EventFdDispatcher() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void EventFdDispatcher::Wake() {
    // Any thread. The counter only saturates after 2^64 - 2 wakes, and a
    // full counter still reads as readable, so a failed write loses nothing.
    const std::uint64_t one = 1;
    (void)::write(fd_.get(), &one, sizeof one);
}

void EventFdDispatcher::RunPendingFromPoll() {
    // Cleared before running, so a Post during the run wakes the loop again.
    std::uint64_t count = 0;
    (void)::read(fd_.get(), &count, sizeof count);
    RunPending();
}

}  // namespace kx::watch
