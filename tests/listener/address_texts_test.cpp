// The listener's kept address texts: right for every address, whichever
// others share its place.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/recent_address_texts.h"

namespace kx::test {
namespace {

std::string SystemText(std::uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr address{networkOrder};
    return ::inet_ntop(AF_INET, &address, text, sizeof text);
}

TEST(RecentAddressTexts, EveryAddressGetsItsOwnTextAsTheSystemWritesIt) {
    RecentAddressTexts texts;
    // Edges, then more addresses than there are places, asked for in turns.
    for (const std::uint32_t host : {0x00000000u, 0xFFFFFFFFu, 0x7F000001u, 0x0A00000Au})
        EXPECT_EQ(texts.Of(htonl(host)), SystemText(htonl(host)));
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t n = 0; n < 40; ++n) {
            const std::uint32_t address = htonl(0xC6120400u + n * 37);
            ASSERT_EQ(texts.Of(address), SystemText(address)) << n;
        }
}

}  // namespace
}  // namespace kx::test
