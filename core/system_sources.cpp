#include "system_sources.h"

#include <cerrno>
#include <clocale>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace kx {

std::uint32_t MonotonicTickSource::TickCount() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        throw std::system_error(errno, std::generic_category(), "clock_gettime");
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::string LocaleTimeOfDay::TimeOfDayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr)
        throw std::runtime_error("The local time can't be read");
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%X", &local);
    return std::string(buffer, length);
}

std::string LocaleThousandsSeparator() {
    const std::lconv* conventions = std::localeconv();
    if (conventions == nullptr || conventions->thousands_sep == nullptr) return {};
    return conventions->thousands_sep;
}

}  // namespace kx
