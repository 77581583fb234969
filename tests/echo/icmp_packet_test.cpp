// Telling our echo reply and the errors about our request from everything
// else an ICMP socket hands over, on fixed bytes: no socket, no root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/icmp_packet.h"
#include "net/internet_checksum.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

const std::uint32_t kFinder = Address(198, 18, 0, 1);
const std::uint32_t kPinged = Address(198, 18, 0, 12);
const std::uint32_t kNeighbour = Address(198, 18, 0, 13);

// Echo number 0x0102 of identifier 0x1234 to 198.18.0.12.
EchoProbe Probe(bool identifierChecked) {
    EchoProbe probe;
    probe.target = kPinged;
    probe.identifier = 0x1234;
    probe.sequence = 0x0102;
    probe.cookie = {0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33, 0x44};
    probe.dataSize = 56;
    probe.identifierChecked = identifierChecked;
    return probe;
}

// A 20-byte IPv4 header (protocol ICMP unless told) in front of `payload`.
Bytes WithIpv4Header(std::uint32_t source, std::uint32_t destination, const Bytes& payload,
                     std::uint8_t protocol = kIcmpProtocol) {
    Bytes packet = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, protocol, 0, 0};
    packet.resize(20);
    std::memcpy(packet.data() + 12, &source, 4);
    std::memcpy(packet.data() + 16, &destination, 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// ---- Replies: as a datagram socket hands them over (the ICMP message, the
// sender in the address) and as a raw socket does (the IPv4 header in front).

struct ReplyCase {
    const char* name;
    std::uint32_t source;
    Bytes icmp;
    bool ourOnRaw;       // our identifier compared
    bool ourOnDatagram;  // the kernel's identifier, not compared
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

//                        type code  checksum  identifier  sequence   cookie ...
const ReplyCase kReplies[] = {
    {"OurReply",
     kPinged,
     {0x00, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33,
      0x44, 0x08, 0x09},
     true,
     true},
    {"AnotherProgramsReply",
     kPinged,
     {0x00, 0x00, 0x12, 0x34, 0x43, 0x21, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33,
      0x44},
     false,
     true},
    {"LateReplyToTheEchoBefore",
     kPinged,
     {0x00, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x01, 0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33,
      0x44},
     false,
     false},
    {"WrongCookie",
     kPinged,
     {0x00, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33,
      0x45},
     false,
     false},
    {"CookieCutShort",
     kPinged,
     {0x00, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A},
     false,
     false},
    {"RightReplyFromAnotherHost",
     kNeighbour,
     {0x00, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33,
      0x44},
     false,
     false},
    {"OurOwnRequestLoopedBack",
     kPinged,
     {0x08, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33,
      0x44},
     false,
     false},
    {"TimeExceededFromThePingedHost",
     kPinged,
     {0x0B, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33,
      0x44},
     false,
     false},
    {"HeaderOnly", kPinged, {0x00, 0x00, 0x12, 0x34, 0x12, 0x34, 0x01, 0x02}, false, false},
};

class Replies : public testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, OnlyOurReplyFromThePingedAddressCounts) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(IsReplyTo(Probe(false), c.source, c.icmp), c.ourOnDatagram) << "datagram socket";
    EXPECT_EQ(IsReplyTo(Probe(true), c.source, c.icmp), c.ourOnRaw) << "raw, bare";
    EXPECT_EQ(IsReplyInPacketTo(Probe(true), WithIpv4Header(c.source, kFinder, c.icmp)), c.ourOnRaw)
        << "raw socket";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Replies, testing::ValuesIn(kReplies),
                         [](const testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RawPackets, OnlyWholeIpv4IcmpPacketsAreLookedInto) {
    const Bytes ours = kReplies[0].icmp;
    const EchoProbe probe = Probe(true);
    EXPECT_TRUE(IsReplyInPacketTo(probe, WithIpv4Header(kPinged, kFinder, ours)));
    EXPECT_FALSE(IsReplyInPacketTo(probe, WithIpv4Header(kPinged, kFinder, ours, 17)))
        << "UDP that looks like our reply";
    Bytes optionsMissing = WithIpv4Header(kPinged, kFinder, ours);
    optionsMissing[0] = 0x4F;  // claims 60 header bytes
    optionsMissing.resize(40);
    EXPECT_FALSE(IsReplyInPacketTo(probe, optionsMissing));
    Bytes ipv6 = WithIpv4Header(kPinged, kFinder, ours);
    ipv6[0] = 0x65;
    EXPECT_FALSE(IsReplyInPacketTo(probe, ipv6));
    EXPECT_FALSE(IsReplyInPacketTo(probe, Bytes(ours.begin(), ours.begin() + 12)));
}

// ---- ICMP errors: what a router on the way sends back, quoting the IPv4
// header of our request and (at least) the 8 bytes after it. The kernel
// hands the quoted request to the error queue and its destination as the
// address; the router's own address is no part of the match.

struct ErrorCase {
    const char* name;
    Bytes error;  // from the error's ICMP header on
    bool aboutOurRequest;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The quoted IPv4 header of a request from the finder to `destination`.
Bytes Quoting(std::uint8_t type, std::uint8_t code, std::uint32_t destination,
              const Bytes& quotedIcmp) {
    Bytes error = {type, code, 0, 0, 0, 0, 0, 0};
    const Bytes quoted = WithIpv4Header(kFinder, destination, quotedIcmp);
    error.insert(error.end(), quoted.begin(), quoted.end());
    return error;
}

//                                          type code  checksum  identifier  sequence
const Bytes kOurHeader = {0x08, 0x00, 0x55, 0x66, 0x12, 0x34, 0x01, 0x02};
const Bytes kOurRequestStart = {0x08, 0x00, 0x55, 0x66, 0x12, 0x34, 0x01, 0x02,
                                0xC0, 0x0C, 0x1E, 0x5A, 0x11, 0x22, 0x33, 0x44};

const ErrorCase kErrors[] = {
    {"TimeExceededQuotingOurHeader", Quoting(11, 0, kPinged, kOurHeader), true},
    {"HostUnreachableQuotingOurHeader", Quoting(3, 1, kPinged, kOurHeader), true},
    {"HostUnreachableQuotingMore", Quoting(3, 1, kPinged, kOurRequestStart), true},
    {"AboutAnotherProgramsRequest",
     Quoting(11, 0, kPinged, {0x08, 0x00, 0x55, 0x66, 0x43, 0x21, 0x01, 0x02}), false},
    {"AboutTheEchoBefore",
     Quoting(11, 0, kPinged, {0x08, 0x00, 0x55, 0x66, 0x12, 0x34, 0x01, 0x01}), false},
    {"QuotingAWrongCookie",
     Quoting(3, 1, kPinged,
             {0x08, 0x00, 0x55, 0x66, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C, 0x1E, 0x5A, 0x00}),
     false},
    {"AboutARequestToAnotherAddress", Quoting(3, 1, kNeighbour, kOurRequestStart), false},
    {"QuotingAnEchoReply", Quoting(3, 1, kPinged, {0x00, 0x00, 0x55, 0x66, 0x12, 0x34, 0x01, 0x02}),
     false},
};

// The quoted request and its destination, as the error queue gives them.
bool ErrorIsAboutProbe(const EchoProbe& probe, const Bytes& error) {
    const std::span<const std::uint8_t> quoted = std::span(error).subspan(kIcmpHeaderSize);
    const std::optional<Ipv4Packet> request = ParseIpv4(quoted);
    return request && QuotesRequestOf(probe, request->destination, request->payload);
}

class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, OnlyAnErrorAboutOurRequestCounts) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(ErrorIsAboutProbe(Probe(true), c.error), c.aboutOurRequest);
    // As a raw socket would see the error: the router's IPv4 header in front.
    const Bytes fromRouter = WithIpv4Header(Address(198, 18, 0, 254), kFinder, c.error);
    const std::optional<Ipv4Packet> outer = ParseIpv4(fromRouter);
    ASSERT_TRUE(outer);
    EXPECT_EQ(ErrorIsAboutProbe(Probe(true), Bytes(outer->payload.begin(), outer->payload.end())),
              c.aboutOurRequest);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Errors, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Our request and the checksum.

TEST(EchoRequest, CarriesHeaderCookieFillerAndAValidChecksum) {
    EchoProbe probe = Probe(true);
    probe.dataSize = 12;
    Bytes request;
    BuildEchoRequest(probe, request);
    // The words sum to 0x15016, folded 0x5017: checksum ~0x5017 = 0xAFE8.
    const Bytes expected = {0x08, 0x00, 0xAF, 0xE8, 0x12, 0x34, 0x01, 0x02, 0xC0, 0x0C,
                            0x1E, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x08, 0x09, 0x0A, 0x0B};
    EXPECT_EQ(request, expected);
    EXPECT_EQ(InternetChecksumOf(request), 0) << "a packet with its checksum sums to zero";
    EXPECT_TRUE(QuotesRequestOf(probe, kPinged, request));

    probe.dataSize = 3;  // shorter than the cookie: the cookie is cut
    BuildEchoRequest(probe, request);
    EXPECT_EQ(request.size(), kIcmpHeaderSize + 3);
    EXPECT_EQ(request[10], 0x1E);
    EXPECT_TRUE(QuotesRequestOf(probe, kPinged, request));
}

TEST(InternetChecksum, MatchesTheWorkedExamplesAndSumsInPieces) {
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2.
    const Bytes words = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(InternetChecksumOf(words), static_cast<std::uint16_t>(~0xDDF2));
    // An odd byte counts as the high half of a word.
    EXPECT_EQ(InternetChecksumOf(Bytes{0xAB}), static_cast<std::uint16_t>(~0xAB00));
    EXPECT_EQ(InternetChecksumOf(Bytes{}), 0xFFFF);
    InternetChecksum pieces;
    pieces.Add(std::span(words).first(2));
    pieces.AddWord(0xF203);
    pieces.Add(std::span(words).subspan(4));
    EXPECT_EQ(pieces.Value(), InternetChecksumOf(words));
}

}  // namespace
}  // namespace kx
