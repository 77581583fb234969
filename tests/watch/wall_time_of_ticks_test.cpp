// The wall-clock time of ticks from a tick counter set by hand and the real
// clock.
#include "watch/wall_time_of_ticks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kx::watch {
namespace {

struct HandTicks : TickSource {
    std::uint32_t TickCount() override {
        ++reads;
        return now;
    }
    std::uint32_t now = 0;
    int reads = 0;
};

std::int64_t Nanoseconds(const timespec& at) {
    EXPECT_GE(at.tv_nsec, 0);
    EXPECT_LT(at.tv_nsec, 1000000000);
    return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

std::int64_t RealNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

// Held, one reading serves every tick of a take-in, to the millisecond:
// ticks before it and after it, across the counter's wrap, while the
// counter moves on. Not held, the clocks are read for each time.
TEST(WallTimeOfTicks, AHoldsOneReadingServesEveryTickAndWithoutOneEachIsReadAnew) {
    HandTicks ticks;
    WallTimeOfTicks clocks(ticks);
    for (const std::uint32_t now : {5000u, 10u, 4294967000u}) {
        SCOPED_TRACE(now);
        ticks.now = now;
        const WallTimeOfTicks::Hold hold(clocks);
        const int reads = ticks.reads;
        const std::int64_t at = Nanoseconds(clocks.At(now));
        EXPECT_LT(std::llabs(RealNow() - at), 1000000000) << "the real clock's now";
        EXPECT_EQ(Nanoseconds(clocks.At(now - 1500)), at - 1500000000);
        EXPECT_EQ(Nanoseconds(clocks.At(now + 250)), at + 250000000);
        ticks.now += 100;
        EXPECT_EQ(Nanoseconds(clocks.At(now)), at);
        EXPECT_EQ(ticks.reads, reads);
    }
    ticks.now = 7000;
    const std::int64_t first = Nanoseconds(clocks.At(7000));
    ticks.now = 9000;  // two seconds on by the counter, a moment by the real clock
    EXPECT_LT(std::llabs(Nanoseconds(clocks.At(7000)) - (first - 2000000000)), 500000000);
}

}  // namespace
}  // namespace kx::watch
