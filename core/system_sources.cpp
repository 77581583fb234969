#include "core/system_sources.h"

#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "core/locale_text.h"

namespace kx {

std::uint32_t TickCountOf(const timespec& bootTime) {
    const auto ms = static_cast<std::uint64_t>(bootTime.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(bootTime.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::uint32_t MonotonicTickSource::TickCount() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        throw std::system_error(errno, std::generic_category(), "clock_gettime");
    return TickCountOf(ts);
}

std::string LocaleTimeOfDayText(const std::tm& time) {
    const bool hasAmPmMarkers = *nl_langinfo(AM_STR) != '\0' && *nl_langinfo(PM_STR) != '\0';
    const std::string format =
        TimeOfDayFormat(nl_langinfo(T_FMT), nl_langinfo(T_FMT_AMPM), hasAmPmMarkers);
    // strftime's 0 means "did not fit" or an empty text; a time of day fits
    // the first buffer in every locale, the larger ones are for safety.
    std::string text;
    for (std::size_t size = 128; size <= 4096 && text.empty(); size *= 4) {
        text.resize(size);
        text.resize(std::strftime(text.data(), text.size(), format.c_str(), &time));
    }
    // The bytes are in LC_TIME's character set, which glibc keeps with the
    // category's data and which may differ from LC_CTYPE's (CODESET).
    return ToUtf8(text, nl_langinfo(_NL_TIME_CODESET));
}

std::string LocaleTimeOfDay::TimeOfDayText() { return TimeOfDayTextBefore(0); }

timespec RealTimeBefore(std::uint32_t milliseconds) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        throw std::runtime_error("The local time can't be read");
    constexpr std::int64_t kNsPerSecond = 1000000000;
    const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec -
                            static_cast<std::int64_t>(milliseconds) * 1000000;
    // Rounded down to whole seconds, as std::time would give them then.
    const std::int64_t seconds =
        ns >= 0 ? ns / kNsPerSecond : (ns - kNsPerSecond + 1) / kNsPerSecond;
    return timespec{static_cast<std::time_t>(seconds),
                    static_cast<long>(ns - seconds * kNsPerSecond)};
}

std::string LocaleTimeOfDay::TimeOfDayTextBefore(std::uint32_t milliseconds) {
    std::tm local{};
    const std::time_t then = RealTimeBefore(milliseconds).tv_sec;
    if (localtime_r(&then, &local) == nullptr)
        throw std::runtime_error("The local time can't be read");
    return LocaleTimeOfDayText(local);
}

std::string LocaleThousandsSeparator() {
    const std::lconv* conventions = std::localeconv();
    if (conventions == nullptr || conventions->thousands_sep == nullptr) return {};
    // In LC_NUMERIC's character set, as the time of day is in LC_TIME's.
    return ToUtf8(conventions->thousands_sep, nl_langinfo(_NL_NUMERIC_CODESET));
}

}  // namespace kx
