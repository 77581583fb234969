#include "watch/wall_time_of_ticks.h"

#include "core/system_sources.h"

namespace kx::watch {

WallTimeOfTicks::Hold::Hold(WallTimeOfTicks& clocks) : clocks_(clocks) {
    clocks_.Read();
    clocks_.held_ = true;
}

void WallTimeOfTicks::Read() {
    tick_ = ticks_.TickCount();
    real_ = RealTimeBefore(0);
}

timespec WallTimeOfTicks::At(std::uint32_t tick) {
    if (!held_) Read();
    // Signed: an entry taken in during the take-in may have arrived after
    // the reading.
    const std::int64_t age = static_cast<std::int32_t>(tick_ - tick);
    constexpr std::int64_t kNsPerSecond = 1000000000;
    const std::int64_t ns =
        static_cast<std::int64_t>(real_.tv_sec) * kNsPerSecond + real_.tv_nsec - age * 1000000;
    // Rounded down to whole seconds, as RealTimeBefore does.
    const std::int64_t seconds =
        ns >= 0 ? ns / kNsPerSecond : (ns - kNsPerSecond + 1) / kNsPerSecond;
    return timespec{static_cast<std::time_t>(seconds),
                    static_cast<long>(ns - seconds * kNsPerSecond)};
}

}  // namespace kx::watch
