#include "watch/metrics/listen_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace kx::watch {

namespace {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long value = std::stoul(std::string(text));
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress parsed;
    const std::size_t colon = text.rfind(':');
    std::string_view address = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        const auto port = ParsePort(text.substr(colon + 1));
        if (!port) return std::nullopt;
        parsed.port = *port;
    }
    if (address.empty()) {
        if (colon == std::string_view::npos) return std::nullopt;
        address = "0.0.0.0";
    }
    // inet_pton takes exactly four decimal parts: no hex, octal or short forms.
    in_addr binary{};
    const std::string copy(address);
    if (::inet_pton(AF_INET, copy.c_str(), &binary) != 1) return std::nullopt;
    parsed.address = copy;
    return parsed;
}

}  // namespace kx::watch
