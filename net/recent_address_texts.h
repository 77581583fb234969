// The dotted-decimal texts of addresses asked for lately: a flood from
// several senders at once alternates between a handful of them, and each
// text is made once instead of for nearly every datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kx {

class RecentAddressTexts {
public:
    // `networkOrder`: an IPv4 address in network byte order.
    const std::string& Of(std::uint32_t networkOrder);

private:
    struct Entry {
        std::uint32_t address = 0;
        bool made = false;
        std::string text;
    };
    static constexpr unsigned kPlaceBits = 4;
    std::array<Entry, std::size_t{1} << kPlaceBits> entries_;
};

// Dotted decimal, as inet_ntop writes it.
std::string AddressText(std::uint32_t networkOrder);

}  // namespace kx
