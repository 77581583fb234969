// The finder's clock, time-of-day text and thousands separator on Linux.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/seams.h"

namespace kx {

// Milliseconds since boot, time asleep included (CLOCK_BOOTTIME), cut to
// 32 bits so that it wraps like a 32-bit up-time counter.
class MonotonicTickSource : public TickSource {
public:
    std::uint32_t TickCount() override;
};

// The tick count at `bootTime` (a CLOCK_BOOTTIME reading).
std::uint32_t TickCountOf(const timespec& bootTime);

// The local time of day in the user's locale's time format, without date or
// zone, in UTF-8: 14:05:09, or 02:05:09 PM where the locale uses a 12-hour
// clock.
class LocaleTimeOfDay : public TimeOfDaySource {
public:
    std::string TimeOfDayText() override;
    std::string TimeOfDayTextBefore(std::uint32_t milliseconds) override;
};

// The text LocaleTimeOfDay writes for the broken-down local time `time`.
std::string LocaleTimeOfDayText(const std::tm& time);

// The grouping character of the user's numeric locale in UTF-8; empty where
// the locale has none (as in the C locale).
std::string LocaleThousandsSeparator();

// The wall-clock time `milliseconds` ago (CLOCK_REALTIME); throws
// std::runtime_error when the clock can't be read.
timespec RealTimeBefore(std::uint32_t milliseconds);

}  // namespace kx
