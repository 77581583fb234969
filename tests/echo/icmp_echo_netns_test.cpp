// The real echo component inside a network of namespaces built per test,
// run through echo_probe so that it can run in the client namespace and as
// another user.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_status.h"
#include "requirements.h"
#include "test_network.h"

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

}  // namespace
}  // namespace kx
