#include "dispatcher.h"

#include <exception>
#include <utility>

namespace kx {

Dispatcher::~Dispatcher() = default;

void Dispatcher::Post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    queued_.notify_one();
    Wake();
}

void Dispatcher::RunPending() {
    // Calls are taken one at a time, so one that throws leaves the rest queued
    // where they were, and a call that runs a nested event loop may run the
    // pending calls itself; calls posted during this run wait for the next.
    std::size_t due;
    {
        std::lock_guard lock(mutex_);
        due = calls_.size();
    }
    for (; due > 0; --due) {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex_);
            if (calls_.empty()) return;  // a nested run took them
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        call();
    }
}

bool Dispatcher::WaitForPending(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return queued_.wait_for(lock, timeout, [this] { return !calls_.empty(); });
}

namespace {

// Lives on the waiting thread's stack: the waiter does not return before the
// window thread has signalled, so the reference in the posted call stays good.
struct HandOff {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace

void CallOnWindowThread(Dispatcher& dispatcher, const std::function<void()>& call) {
    HandOff handOff;
    dispatcher.Post([&handOff, &call] {
        std::exception_ptr error;
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
        // Notify under the lock: once the waiter sees `done` it returns and
        // the HandOff is gone.
        std::lock_guard lock(handOff.mutex);
        handOff.error = error;
        handOff.done = true;
        handOff.finished.notify_one();
    });
    std::unique_lock lock(handOff.mutex);
    handOff.finished.wait(lock, [&handOff] { return handOff.done; });
    if (handOff.error) std::rethrow_exception(handOff.error);
}

}  // namespace kx
