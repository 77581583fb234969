#include "net/dispatcher.h"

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

}  // namespace kx
