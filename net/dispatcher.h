// The way other threads reach the window thread. A call posted here runs on
// the window thread the next time it runs the pending calls; the window's
// event loop overrides Wake() to be told promptly. Free of any toolkit, so
// tests drive it with a plain loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kx {

class Dispatcher {
public:
    Dispatcher() = default;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    virtual ~Dispatcher();

    // Any thread: queue a call for the window thread, then Wake().
    void Post(std::function<void()> call);

    // Window thread: runs the calls queued so far, in the order they were
    // posted. Calls posted meanwhile wait for the next run. A call that
    // throws stops the run: its exception propagates, the calls after it
    // stay queued.
    void RunPending();

    // Window thread: waits up to `timeout` for a call to be queued. True when
    // one is waiting.
    bool WaitForPending(std::chrono::milliseconds timeout);

protected:
    // Called after each Post, on the posting thread. The window's event loop
    // answers it by calling RunPending() on the window thread soon.
    virtual void Wake() {}

private:
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> calls_;
};

}  // namespace kx
