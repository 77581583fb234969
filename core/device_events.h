// The words of the three log lines that tell of a device's passage: found,
// connected again, lost. Each line is the device's address, these words and
// the time of day.
#pragma once

#include <string_view>

namespace kx {

inline constexpr const char* kDiscoveredAt = ": Discovered at ";
inline constexpr const char* kConnectionEstablishedAt = ": Connection established at ";
inline constexpr const char* kConnectionLostAt = ": Connection lost at ";

// Whether `line` is one of those three lines.
inline bool IsDeviceEventLine(std::string_view line) {
    for (const char* words : {kDiscoveredAt, kConnectionEstablishedAt, kConnectionLostAt})
        if (line.find(words) != std::string_view::npos) return true;
    return false;
}

}  // namespace kx
