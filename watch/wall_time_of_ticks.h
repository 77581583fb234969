// The wall-clock time of a TickCount, for the time of the watch's JSON lines.
// Within one take-in of datagrams every event's time comes from one reading
// of both clocks: under a flood, two clock reads for each event would cost
// as much as writing its line.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/seams.h"

namespace kx::watch {

class WallTimeOfTicks {
public:
    explicit WallTimeOfTicks(TickSource& ticks) : ticks_(ticks) {}

    // The CLOCK_REALTIME time of `tick` (a TickCount of this boot, before
    // or after now); throws std::runtime_error when a clock can't be read.
    timespec At(std::uint32_t tick);

    // While it lives, At uses the clocks as they were read when it began.
    class Hold {
    public:
        explicit Hold(WallTimeOfTicks& clocks);
        ~Hold() { clocks_.held_ = false; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        WallTimeOfTicks& clocks_;
    };

private:
    void Read();

    TickSource& ticks_;
    bool held_ = false;
    std::uint32_t tick_ = 0;  // read together with real_
    timespec real_{};
};

}  // namespace kx::watch
