#include "net/recent_address_texts.h"

#include <arpa/inet.h>

#include <charconv>

namespace kx {

std::string AddressText(std::uint32_t networkOrder) {
    // By hand, without inet_ntop's printf.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&networkOrder);
    std::string text;
    text.reserve(INET_ADDRSTRLEN);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        char digits[3];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr);
    }
    return text;
}

const std::string& RecentAddressTexts::Of(std::uint32_t networkOrder) {
    // One place per address, chosen by a multiplicative hash: two that share
    // it take turns.
    Entry& entry = entries_[(networkOrder * 2654435761u) >> (32 - kPlaceBits)];
    if (!entry.made || entry.address != networkOrder) {
        entry.text = AddressText(networkOrder);
        entry.address = networkOrder;
        entry.made = true;
    }
    return entry.text;
}

}  // namespace kx
