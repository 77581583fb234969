// The finder's clock, time-of-day text and thousands separator on Linux.
#pragma once

#include <string>

#include "seams.h"

namespace kx {

// Milliseconds since boot, time asleep included (CLOCK_BOOTTIME), cut to
// 32 bits so that it wraps like a 32-bit up-time counter.
class MonotonicTickSource : public TickSource {
public:
    std::uint32_t TickCount() override;
};

// The local time in the user's locale's time representation (%X): seconds
// included, no date or zone.
class LocaleTimeOfDay : public TimeOfDaySource {
public:
    std::string TimeOfDayText() override;
};

// The grouping character of the user's numeric locale; empty where the
// locale has none (as in the C locale).
std::string LocaleThousandsSeparator();

}  // namespace kx
