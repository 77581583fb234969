// Status texts and the mapping of Linux's failure reports onto status codes.
#include <gtest/gtest.h>

#include <netinet/ip_icmp.h>
#include <cerrno>

#include "net/echo_status.h"

namespace kx {
namespace {

TEST(EchoStatusText, KnownCodesAndTheFallback) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "No error"},
        {11001, "Buffer too small"},
        {11002, "Destination network unreachable"},
        {11003, "Destination host unreachable"},
        {11004, "Destination protocol unreachable"},
        {11005, "Destination port unreachable"},
        {11006, "No resources"},
        {11007, "Bad option"},
        {11008, "Hardware error"},
        {11009, "Packet too big"},
        {11010, "Request timed out"},
        {11011, "Bad request"},
        {11012, "Bad route"},
        {11013, "TTL expired in transit"},
        {11014, "TTL expired in reassembly"},
        {11015, "Parameter problem"},
        {11016, "Source quench"},
        {11017, "Option too big"},
        {11018, "Bad Destination"},
        {11019, "Address deleted"},
        {11020, "Specific MTU change"},
        {11021, "MTU change"},
        {11050, "General failure"},
        {11255, "Pending"},
        {87, "ICMP error #87"},
        {11022, "ICMP error #11022"},
        {11049, "ICMP error #11049"},
        {4294967295u, "ICMP error #4294967295"},  // unsigned, no separators
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(EchoStatusText(code), text) << code;
}

TEST(EchoStatusMapping, IcmpErrors) {
    struct Case {
        std::uint8_t type, code;
        std::uint32_t status;
    };
    const Case cases[] = {
        {ICMP_DEST_UNREACH, ICMP_NET_UNREACH, 11002},
        {ICMP_DEST_UNREACH, ICMP_NET_UNKNOWN, 11002},
        {ICMP_DEST_UNREACH, ICMP_NET_ANO, 11002},
        {ICMP_DEST_UNREACH, ICMP_NET_UNR_TOS, 11002},
        {ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 11003},
        {ICMP_DEST_UNREACH, ICMP_HOST_UNKNOWN, 11003},
        {ICMP_DEST_UNREACH, ICMP_PKT_FILTERED, 11003},
        {ICMP_DEST_UNREACH, 200, 11003},
        {ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 11004},
        {ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 11005},
        {ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 11009},
        {ICMP_DEST_UNREACH, ICMP_SR_FAILED, 11012},
        {ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 11013},
        {ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 11014},
        {ICMP_PARAMETERPROB, 0, 11015},
        {ICMP_SOURCE_QUENCH, 0, 11016},
        {42, 0, 11050},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EchoStatusForIcmpError(c.type, c.code), c.status)
            << int(c.type) << "/" << int(c.code);
        EXPECT_TRUE(IsEchoFailure(c.type));
    }
    EXPECT_FALSE(IsEchoFailure(ICMP_REDIRECT));
}

TEST(EchoStatusMapping, SendErrors) {
    const std::pair<int, std::uint32_t> cases[] = {
        {EHOSTUNREACH, 11003}, {ENETUNREACH, 11002}, {ENOBUFS, 11006},
        {ENOMEM, 11006},       {EINVAL, 11018},      {EACCES, 11018},
        {EMSGSIZE, 11009},     {EPERM, 11050},       {EIO, 11050},
    };
    for (const auto& [error, status] : cases)
        EXPECT_EQ(EchoStatusForSendError(error), status) << error;
}

}  // namespace
}  // namespace kx
