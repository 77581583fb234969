// The real echo component inside a network of namespaces built per test,
// run through echo_probe so that it can run in the client namespace and as
// another user, or in this process with its socket opened in the namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/system_sources.h"
#include "net/echo_status.h"
#include "net/icmp_echo.h"
#include "net/icmp_packet.h"
#include "net/internet_checksum.h"
#include "net/owned_fd.h"
#include "net/ping_sweep.h"
#include "tests/support/fakes.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"

namespace kx {
namespace {

using test::RunResult;
using test::TestNetwork;

struct EchoLine {
    int replies = -1;
    std::uint32_t status = 0;
    long ms = -1;
    long sent = -1;  // echo requests the client namespace sent meanwhile
};

struct ProbeRun {
    int exitCode = -1;
    std::string firstLine;  // "kind raw", "kind datagram" or "open-failed ..."
    std::vector<EchoLine> echoes;
    std::string output;
};

ProbeRun ParseProbe(const RunResult& r) {
    ProbeRun run;
    run.exitCode = r.exitCode;
    run.output = r.out + r.err;
    std::istringstream lines(r.out);
    std::getline(lines, run.firstLine);
    std::string line;
    while (std::getline(lines, line)) {
        EchoLine e;
        std::istringstream(line) >> e.replies >> e.status >> e.ms >> e.sent;
        run.echoes.push_back(e);
    }
    return run;
}

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
constexpr const char* kAllGroups = "0 2147483647";
constexpr const char* kNoGroups = "1 0";

// Four hosts of the test's own:
//   client  192.168.77.1 ── peer    192.168.77.2 (answers echoes)
//           192.168.76.1 ── quiet   192.168.76.2 (ignores echoes)
//           192.168.78.1 ── router  192.168.78.2, which forwards and has an
//                                   `unreachable` route for 192.168.79.0/24
// The client routes 192.168.79.0/24 via the router, holds an `unreachable`
// route for 192.168.80.0/24 itself, and has no other route.
class NamespaceEcho : public testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE(test::NetworkNamespaces());
        KX_REQUIRE(test::Tools({"ping", "setpriv"}));
        network.emplace("echo");
        client = network->AddHost("c");
        const std::string peer = network->AddHost("p"), quiet = network->AddHost("q"),
                          router = network->AddHost("r");
        network->Join({client, "192.168.77.1/24"}, {peer, "192.168.77.2/24"});
        network->Join({client, "192.168.76.1/24"}, {quiet, "192.168.76.2/24"});
        network->Join({client, "192.168.78.1/24"}, {router, "192.168.78.2/24"});
        network->Sysctl(quiet, "net.ipv4.icmp_echo_ignore_all=1");
        network->Sysctl(router, "net.ipv4.ip_forward=1");
        network->Ip(router, {"route", "add", "unreachable", "192.168.79.0/24"});
        network->Ip(client, {"route", "add", "192.168.79.0/24", "via", "192.168.78.2"});
        network->Ip(client, {"route", "add", "unreachable", "192.168.80.0/24"});
        // So that no case sees the links still coming up.
        network->WaitForPing(client, "192.168.77.2");
    }

    ProbeRun Probe(const std::vector<std::string>& user, const std::vector<std::string>& args) {
        std::vector<std::string> argv = user;
        argv.push_back(KX_ECHO_PROBE);
        argv.insert(argv.end(), args.begin(), args.end());
        return ParseProbe(network->In(client, argv, std::chrono::seconds(30)));
    }

    bool SetClientPingGroupRange(const std::string& range) {
        return network->In(client, {"sysctl", "-qw", "net.ipv4.ping_group_range=" + range})
                   .exitCode == 0;
    }

    std::optional<TestNetwork> network;
    std::string client;
};

struct SocketCase {
    const char* name;
    bool asNobody;
    const char* groupRange;
    const char* firstLine;
};

void PrintTo(const SocketCase& c, std::ostream* os) { *os << c.name; }

class EchoOutcomes : public NamespaceEcho, public testing::WithParamInterface<SocketCase> {};

// Every outcome, once over each kind of socket.
TEST_P(EchoOutcomes, EachTargetGivesItsStatus) {
    const SocketCase& kind = GetParam();
    ASSERT_TRUE(SetClientPingGroupRange(kind.groupRange));

    struct Target {
        const char* address;
        int replies;
        std::uint32_t status;
        long sent;
    };
    const Target targets[] = {
        {"192.168.77.2", 1, EchoStatus::Success, 1},                        // the peer answers
        {"192.168.76.2", 0, EchoStatus::RequestTimedOut, 1},                // drops echoes
        {"192.168.79.5", 0, EchoStatus::DestinationHostUnreachable, 1},     // router says so
        {"192.168.80.5", 0, EchoStatus::DestinationHostUnreachable, 0},     // our own route says so
        {"192.168.90.5", 0, EchoStatus::DestinationNetworkUnreachable, 0},  // no route
        {"192.168.77.255", 0, EchoStatus::BadDestination, 0},               // broadcast
        {"no-such-host.invalid", 0, EchoStatus::BadDestination, 0},         // lookup fails
    };
    std::vector<std::string> args;
    for (const Target& t : targets)
        args.push_back(t.address);
    const ProbeRun run = Probe(kind.asNobody ? kAsNobody : std::vector<std::string>{}, args);

    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.firstLine, kind.firstLine);
    ASSERT_EQ(run.echoes.size(), std::size(targets)) << run.output;
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        const Target& t = targets[i];
        const EchoLine& e = run.echoes[i];
        EXPECT_EQ(e.replies, t.replies) << t.address;
        EXPECT_EQ(e.status, t.status) << t.address << ": " << EchoStatusText(e.status);
        EXPECT_EQ(e.sent, t.sent) << t.address;
        if (t.status == EchoStatus::RequestTimedOut) {
            EXPECT_GE(e.ms, 995) << t.address;
            EXPECT_LE(e.ms, 1200) << t.address;
        } else {
            EXPECT_LT(e.ms, 500) << t.address;
        }
    }
}

TEST_P(EchoOutcomes, AReplyTooLateForItsEchoDoesNotAnswerTheNext) {
    const SocketCase& kind = GetParam();
    ASSERT_TRUE(SetClientPingGroupRange(kind.groupRange));
    // The first echo gives up at once, so the peer's reply comes in late and
    // must not count for the echo to the silent host.
    const ProbeRun run = Probe(
        kind.asNobody ? kAsNobody : std::vector<std::string>{},
        {"--timeout", "0", "192.168.77.2", "--timeout", "300", "192.168.76.2", "192.168.77.2"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.echoes.size(), 3u) << run.output;
    EXPECT_EQ(run.echoes[0].status, EchoStatus::RequestTimedOut);
    EXPECT_EQ(run.echoes[1].replies, 0);
    EXPECT_EQ(run.echoes[1].status, EchoStatus::RequestTimedOut);
    EXPECT_EQ(run.echoes[2].replies, 1);
}

TEST_P(EchoOutcomes, AnotherProgramsRepliesDoNotAnswerOurEcho) {
    const SocketCase& kind = GetParam();
    ASSERT_TRUE(SetClientPingGroupRange(kind.groupRange));
    // A raw ICMP socket sees every echo reply that reaches the host; the
    // replies to the system's ping running meanwhile are not ours.
    std::thread otherPing([this] {
        network->In(client, {"ping", "-q", "-c", "12", "-i", "0.2", "192.168.77.2"},
                    std::chrono::seconds(10));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProbeRun run =
        Probe(kind.asNobody ? kAsNobody : std::vector<std::string>{}, {"192.168.76.2"});
    otherPing.join();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.echoes.size(), 1u) << run.output;
    EXPECT_EQ(run.echoes[0].replies, 0);
    EXPECT_EQ(run.echoes[0].status, EchoStatus::RequestTimedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, EchoOutcomes,
    testing::Values(SocketCase{"RawAsRoot", false, kNoGroups, "kind raw"},
                    SocketCase{"DatagramAsNobody", true, kAllGroups, "kind datagram"}),
    [](const testing::TestParamInfo<SocketCase>& info) { return info.param.name; });

TEST_F(NamespaceEcho, SocketKindFollowsPermission) {
    const SocketCase cases[] = {
        {"root, no ping groups", false, kNoGroups, "kind raw"},
        {"root, all groups", false, kAllGroups, "kind datagram"},
        {"nobody, all groups", true, kAllGroups, "kind datagram"},
        {"nobody, no ping groups", true, kNoGroups, "open-failed Unable to get ping handle"},
    };
    for (const SocketCase& c : cases) {
        ASSERT_TRUE(SetClientPingGroupRange(c.groupRange)) << c.name;
        const ProbeRun run = Probe(c.asNobody ? kAsNobody : std::vector<std::string>{}, {});
        EXPECT_EQ(run.firstLine, c.firstLine) << c.name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, c.firstLine[0] == 'o' ? 3 : 0) << c.name;
    }
}

// ---- A host that answers echoes meant for another -------------------------
// Device 198.18.0.12 ignores pings, and its neighbour 198.18.0.13, which sees
// every frame on their segment, answers each request to .12 from its own
// address with the right identifier, sequence and data. "Ping all" must not
// take that for .12's reply, over either kind of ICMP socket.

constexpr const char* kFinderAddress = "198.18.0.1";
constexpr const char* kSilentDevice = "198.18.0.12";
constexpr const char* kNeighbour = "198.18.0.13";

std::uint32_t AddressOf(const char* text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text, &address) != 1) throw std::runtime_error(text);
    return address.s_addr;
}

// Runs inside the neighbour's namespace: reads every IPv4 packet on its link
// (a packet socket also sees frames for other hosts) and answers each echo
// request to `impersonated` through a raw ICMP socket, so that the answer
// leaves from the neighbour's own address. Stops when destroyed, and at the
// latest after `limit`.
class ForeignResponder {
public:
    ForeignResponder(const std::string& host, const std::string& interface,
                     std::uint32_t impersonated, std::chrono::seconds limit)
        : impersonated_(impersonated), deadline_(std::chrono::steady_clock::now() + limit) {
        test::RunInside(host, [&] {
            listen_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
            answer_.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
            if (!listen_.valid() || !answer_.valid())
                throw std::runtime_error("responder sockets: " + std::string(strerror(errno)));
            sockaddr_ll link{};
            link.sll_family = AF_PACKET;
            link.sll_protocol = htons(ETH_P_IP);
            link.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
            if (link.sll_ifindex == 0 ||
                ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
                throw std::runtime_error("binding to " + interface + ": " + strerror(errno));
        });
        thread_ = std::thread([this] { Serve(); });
    }
    ~ForeignResponder() {
        stop_ = true;
        thread_.join();
    }
    ForeignResponder(const ForeignResponder&) = delete;
    ForeignResponder& operator=(const ForeignResponder&) = delete;

    int Answered() const { return answered_; }

private:
    void Serve() {
        std::vector<std::uint8_t> buffer(2048);
        while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
            pollfd watch{listen_.get(), POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(listen_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            const auto packet = ParseIpv4({buffer.data(), static_cast<std::size_t>(n)});
            if (!packet || packet->protocol != kIcmpProtocol ||
                packet->destination != impersonated_ || packet->payload.size() < kIcmpHeaderSize ||
                packet->payload[0] != kIcmpEchoRequestType)
                continue;
            std::vector<std::uint8_t> reply(packet->payload.begin(), packet->payload.end());
            reply[0] = kIcmpEchoReplyType;
            reply[2] = reply[3] = 0;
            const std::uint16_t checksum = InternetChecksumOf(reply);
            reply[2] = static_cast<std::uint8_t>(checksum >> 8);
            reply[3] = static_cast<std::uint8_t>(checksum);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = packet->source;
            if (::sendto(answer_.get(), reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) == static_cast<ssize_t>(reply.size()))
                ++answered_;
        }
    }

    const std::uint32_t impersonated_;
    const std::chrono::steady_clock::time_point deadline_;
    OwnedFd listen_;
    OwnedFd answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

struct SweepSocket {
    const char* name;
    const char* pingGroupRange;  // in the finder's namespace; the test runs as root
    IcmpSocketKind kind;
};

void PrintTo(const SweepSocket& c, std::ostream* os) { *os << c.name; }

class AnswerForAnother : public testing::TestWithParam<SweepSocket> {
protected:
    void SetUp() override {
        KX_REQUIRE(test::NetworkNamespaces());
        // The finder's host holds the segment's bridge, which learns no
        // addresses and so floods every frame to both ports, as a hub would.
        finder = network.AddHost("f");
        device = network.AddHost("d");
        neighbour = network.AddHost("n");
        network.Ip(finder, {"link", "add", "br0", "type", "bridge"});
        network.Ip(finder, {"addr", "add", std::string(kFinderAddress) + "/24", "dev", "br0"});
        network.Ip(finder, {"link", "set", "br0", "up"});
        for (const auto& [host, address] :
             {std::pair{device, kSilentDevice}, std::pair{neighbour, kNeighbour}}) {
            const auto link =
                network.Join({finder, "", ""}, {host, std::string(address) + "/24", ""});
            // Down while it joins, so that no frame is learned before learning is off.
            network.Ip(finder, {"link", "set", link.first, "down"});
            network.Ip(finder, {"link", "set", link.first, "master", "br0"});
            network.Ip(finder,
                       {"link", "set", link.first, "type", "bridge_slave", "learning", "off"});
            network.Ip(finder, {"link", "set", link.first, "up"});
            if (host == neighbour) neighbourLink = link.second;
        }
        network.Sysctl(device, "net.ipv4.icmp_echo_ignore_all=1");
        network.WaitForPing(finder, kNeighbour);
    }

    test::TestNetwork network{"fr"};
    std::string finder, device, neighbour, neighbourLink;
};

TEST_P(AnswerForAnother, TheSweepDoesNotTakeTheNeighboursAnswerForTheDevice) {
    const SweepSocket& c = GetParam();
    network.Sysctl(finder, std::string("net.ipv4.ping_group_range=") + c.pingGroupRange);
    std::unique_ptr<TPing> ping;
    test::RunInside(finder, [&] { ping = std::make_unique<TPing>(); });  // its socket stays there
    ASSERT_EQ(ping->SocketKind(), c.kind);

    ForeignResponder responder(neighbour, neighbourLink, AddressOf(kSilentDevice),
                               std::chrono::seconds(20));
    DeviceTable table;
    table.Devices[1].IP = kSilentDevice;
    table.Devices[2].IP = kNeighbour;
    table.DeviceCount = 2;
    MonotonicTickSource clock;
    test::RecordingLog log;
    test::FakeCheckBox logPackets;
    PingAllDevices(table, *ping, clock, log, logPackets);

    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[1], "Ping 198.18.0.12 ... Request timed out");
    EXPECT_TRUE(log.lines[2].starts_with("Ping 198.18.0.13 ... OK (")) << log.lines[2];
    // The neighbour did answer for the device, so the sweep had a wrong
    // reply to turn down.
    EXPECT_GE(responder.Answered(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, AnswerForAnother,
    testing::Values(SweepSocket{"Raw", kNoGroups, IcmpSocketKind::Raw},
                    SweepSocket{"Datagram", kAllGroups, IcmpSocketKind::Datagram}),
    [](const testing::TestParamInfo<SweepSocket>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx
