// The dispatcher of a plain poll loop: each Post makes an eventfd readable,
// and the loop answers by running the pending calls.
#pragma once

#include "net/dispatcher.h"
#include "net/owned_fd.h"

namespace kx::watch {

class EventFdDispatcher : public Dispatcher {
public:
    // Throws std::system_error when the eventfd can't be made.
    EventFdDispatcher();

    // Readable while calls may be waiting.
    int Fd() const { return fd_.get(); }

    // Loop thread: clears the readiness, then runs what is pending.
    void RunPendingFromPoll();

protected:
    void Wake() override;

private:
    OwnedFd fd_;
};

}  // namespace kx::watch
