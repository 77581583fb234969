#include "take_in_pace.h"

#include <gtest/gtest.h>

namespace kx::watch {
namespace {

using namespace std::chrono_literals;
using Clock = TakeInPace::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

TakeInPace After(unsigned datagrams, Clock::duration since, bool morePosted = false) {
    TakeInPace pace(150ms, t0);
    for (unsigned i = 0; i < datagrams; ++i)
        pace.Counted();
    pace.TookIn(t0 + since, morePosted);
    return pace;
}

TEST(TakeInPace, LoneBeaconsWaitAFloodIsTakenInAtOnce) {
    struct Case {
        const char* name;
        unsigned datagrams;
        Clock::duration since;
        bool morePosted;
        bool held;
    };
    const Case cases[] = {
        {"ten devices at 10 Hz over a period", 15, 150ms, false, true},
        {"one datagram after a long silence", 1, 60s, false, true},
        {"2000 a second exactly", 300, 150ms, false, true},
        {"just above 2000 a second", 301, 150ms, false, false},
        {"a flood read batch by batch", 64, 300us, false, false},
        {"a slow take-in cut short at its slice", 15, 150ms, true, false},
    };
    for (const Case& c : cases) {
        const TakeInPace pace = After(c.datagrams, c.since, c.morePosted);
        const Clock::time_point now = t0 + c.since;
        EXPECT_EQ(pace.HeldUntil() > now, c.held) << c.name;
        if (c.held) {
            EXPECT_EQ(pace.HeldUntil(), now + 150ms) << c.name;
        }
    }
}

TEST(TakeInPace, ATakeInThatFindsNothingKeepsThePace) {
    TakeInPace pace(150ms, t0);
    for (int i = 0; i < 64; ++i)
        pace.Counted();
    pace.TookIn(t0 + 1ms, false);  // a flood
    pace.TookIn(t0 + 2ms, false);  // the refresh had taken everything in
    EXPECT_LE(pace.HeldUntil(), t0 + 2ms);

    pace.Counted();
    pace.TookIn(t0 + 1s, false);  // the flood is over
    pace.TookIn(t0 + 1s + 1ms, false);
    EXPECT_EQ(pace.HeldUntil(), t0 + 1s + 1ms + 150ms);
}

}  // namespace
}  // namespace kx::watch
