// Where --metrics-listen serves /metrics: an IPv4 address (0.0.0.0 for every
// address) and a TCP port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx::watch {

// The port the Prometheus wiki's "Default port allocations" page leads to:
// its exporters' range 9100-9999 is full, and the page has new entries
// take the number after the last one, which above that range was 10019.
inline constexpr std::uint16_t kDefaultMetricsPort = 10020;

struct ListenAddress {
    std::string address;  // dotted decimal
    std::uint16_t port = kDefaultMetricsPort;

    // "127.0.0.1:10020", as the web server is told and messages show it.
    std::string Text() const { return address + ":" + std::to_string(port); }
};

// "ADDRESS:PORT", "ADDRESS" (the default port) or ":PORT" (every address).
// Only an IPv4 address in dotted decimal and a decimal port from 1 to 65535
// are taken: the text becomes part of the web server's configuration, in
// which other characters have meanings of their own.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace kx::watch
