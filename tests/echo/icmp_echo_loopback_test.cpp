// The real echo component against the loopback network, which always answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/echo_status.h"
#include "net/icmp_echo.h"
#include "tests/support/requirements.h"

namespace kx {
namespace {

class LoopbackEcho : public testing::Test {
protected:
    void SetUp() override {
        test::Unmet unmet;
        try {
            ping = std::make_unique<TPing>();
        } catch (const EchoServiceError& e) {
            unmet = std::string(e.what()) +
                    ": this user may open neither ICMP socket (see net.ipv4.ping_group_range)";
        }
        KX_REQUIRE(unmet);
    }
    std::unique_ptr<TPing> ping;
};

TEST_F(LoopbackEcho, LocalHostAnswersWithTheDefaultSettings) {
    EXPECT_EQ(ping->Size, 56u);
    EXPECT_EQ(ping->Timeout, 1000u);
    EXPECT_EQ(ping->TTL, 64);
    EXPECT_EQ(ping->Flags, 0);
    ping->SetAddress("127.0.0.1");
    EXPECT_EQ(ping->SendEcho(), 1);
    EXPECT_EQ(ping->EchoStatusCode(), EchoStatus::Success);
    EXPECT_EQ(ping->ErrorText(), "No error");
}

TEST_F(LoopbackEcho, EveryEchoOfARunGetsItsOwnReply) {
    for (int round = 0; round < 3; ++round) {
        for (int host = 1; host <= 10; ++host) {
            const std::string address = "127.0.0." + std::to_string(host);
            ping->SetAddress(address);
            EXPECT_EQ(ping->SendEcho(), 1) << address << " " << ping->ErrorText();
        }
    }
}

TEST_F(LoopbackEcho, AddressFormsAndNamesResolve) {
    // inet_aton forms, and a name the hosts file knows (no resolver traffic).
    for (const std::string address : {"127.0.0.1", "127.1", "2130706433", "0x7f.1", "localhost"}) {
        ping->SetAddress(address);
        EXPECT_EQ(ping->Address(), address);
        EXPECT_EQ(ping->SendEcho(), 1) << address << " " << ping->ErrorText();
        EXPECT_EQ(ping->SendEcho(), 1) << address << " again";
    }
}

TEST_F(LoopbackEcho, PayloadSizes) {
    ping->SetAddress("127.0.0.1");
    for (const std::uint32_t size : {0u, 3u, 8u, 1472u, 65000u}) {
        ping->Size = size;
        EXPECT_EQ(ping->SendEcho(), 1) << size << " bytes: " << ping->ErrorText();
    }
    ping->Size = 70000;  // more than an IP datagram holds
    EXPECT_EQ(ping->SendEcho(), 0);
    EXPECT_EQ(ping->ErrorText(), "Packet too big");
}

}  // namespace
}  // namespace kx
