// When the watch's loop takes in what the listener has queued. While
// datagrams come slower than kBusyRate, a take-in is followed by a pause
// (half a refresh period; a refresh, which takes in first, ends it early), so
// the loop thread wakes about twice a refresh for lone beacons instead of
// once for each. Faster, each take-in follows at once, so a flood does not
// fill the listener's queue; one that starts in a pause fills at most the
// pause's worth, about what the queue holds of the heaviest flood one sender
// makes. Liveness counts from each datagram's arrival, so a later take-in
// moves no lamp; only the lines come up to a pause late.
#pragma once

#include <chrono>

namespace kx::watch {

class TakeInPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBusyRate = 2000;  // datagrams a second

    // `hold`: the longest a take-in waits; `start`: when watching began.
    TakeInPace(Clock::duration hold, Clock::time_point start) : hold_(hold), last_(start) {}

    // One datagram taken in.
    void Counted() { ++count_; }

    // A take-in ended at `now`; `morePosted` when one is queued again already
    // (one cut short at the end of its slice).
    void TookIn(Clock::time_point now, bool morePosted) {
        // One that found nothing (the refresh took it all in) keeps the pace
        // the last one found.
        if (count_ > 0) {
            busy_ = count_ > kBusyRate * std::chrono::duration<double>(now - last_).count();
            count_ = 0;
            last_ = now;
        }
        heldUntil_ = busy_ || morePosted ? Clock::time_point{} : now + hold_;
    }

    // Until when a take-in waits; a time already past when it need not.
    Clock::time_point HeldUntil() const { return heldUntil_; }

private:
    Clock::duration hold_;
    Clock::time_point last_;
    Clock::time_point heldUntil_{};
    unsigned long count_ = 0;
    bool busy_ = false;
};

}  // namespace kx::watch
