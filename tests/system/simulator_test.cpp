// beacon_simulator, driven as a user would: its command line, and the datagrams
// that reach a socket of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "core/beacon.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/udp_receiver.h"

namespace kx::test {
namespace {

using namespace std::chrono_literals;
using Datagrams = std::vector<ReceivedDatagram>;

using Clock = std::chrono::steady_clock;

// The path is a macro and must be defined at compile time. Both Simulator() and the setpriv call
// in SimulatorPermission start the program through this constant.
const std::string kSimulator = KX_BEACON_SIMULATOR;

// Puts the program in front of its arguments, giving the whole command line as one vector. The
// parameter is a copy, so the caller's list stays as it was.
std::vector<std::string> Simulator(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kSimulator);
    return arguments;
}

// Output captured, keys through a pipe as they would come from the terminal.
// A child started inside RunInside is in that namespace already.
ProcessOptions Captured() { return {.capture = true, .stdinPipe = true}; }

// ParseSummary fills these fields by position, so their order must stay that of the numbers in the
// summary line.
struct SentCounts {
    std::uint64_t beacons = 0, other = 0, wrongLength = 0, overlong = 0, failed = 0;
};

// The summary must be the last line of the output.
std::optional<SentCounts> ParseSummary(const std::string& out) {
    // Group 1 matches only the start of the line, so the counts are groups 2 to 6. The pattern
    // wants the closing newline as well: a summary cut off before it does not match.
    static const std::regex line(
        R"((^|\n)sent beacons=(\d+) other=(\d+) wrong_length=(\d+) overlong=(\d+) failed=(\d+)\n$)");
    // The match refers into `out`, which therefore has to live until the numbers are converted. A
    // count too large for 64 bits would make std::stoull throw.
    std::smatch match;
    if (!std::regex_search(out, match, line)) return std::nullopt;
    return SentCounts{std::stoull(match[2]), std::stoull(match[3]), std::stoull(match[4]),
                      std::stoull(match[5]), std::stoull(match[6])};
}

Datagrams From(const Datagrams& all, const std::string& sender) {
    Datagrams picked;
    std::copy_if(all.begin(), all.end(), std::back_inserter(picked),
                 [&](const ReceivedDatagram& d) { return d.sender == sender; });
    return picked;
}

// The longest pause between neighbours, cut to whole milliseconds: arrivals at 0, 50 and 450 ms
// give 400. With fewer than two datagrams the result is 0, so a small gap alone does not show that
// anything arrived.
std::chrono::milliseconds LongestGap(const Datagrams& datagrams) {
    std::chrono::milliseconds longest{0};
    for (std::size_t i = 1; i < datagrams.size(); ++i)
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        datagrams[i].arrived - datagrams[i - 1].arrived));
    return longest;
}

// --- the command line ---------------------------------------------------------

TEST(SimulatorCommandLine, HelpShowsTheOptionsAndExitsZero) {
    auto result = RunToEnd(Simulator({"--help"}));
    EXPECT_EQ(result.exitCode, 0);
    for (const char* option :
         {"--devices", "--device", "--stop", "--start", "--send", "--flood", "--plain", "--port",
          "--target", "--duration", "--verbose", "cap_net_raw"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

// This test does not ask for raw sockets, so the arguments have to be rejected before one is
// opened. Otherwise a run without the permission would end with 1, as in SimulatorPermission, and
// not with 2.
TEST(SimulatorCommandLine, EveryBadArgumentExitsTwoWithAMessage) {
    // Several cases sit right next to a valid value. Device k gets 127.0.0.(10 + k), so device 245
    // would land on 127.0.0.255. A device needs 12 bytes: "0102" gives two, and "...0B0G" has the
    // right length but ends in a character that is no hex digit. A wrong length of 12 would be the
    // right one, and 8193 is the length of an overlong datagram. Stopping device 4 of 3 names a
    // device that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--devices"},
        {"--devices", "0"},
        {"--devices", "ten"},
        {"--devices", "245"},
        {"--device", "127.0.0.5=0102"},
        {"--device", "127.0.0.5=0102030405060708090A0B0G"},
        {"--device", "127.0.0.256=0102030405060708090A0B0C"},
        {"--device", "127.0.0.5"},
        {"--device", "127.0.0.5=0102030405060708090A0B0C,0ms"},
        {"--devices", "3", "--stop", "4@1s"},
        {"--devices", "3", "--stop", "2"},
        {"--devices", "3", "--start", "1@soon"},
        {"--devices", "3", "--interval", "0"},
        {"--devices", "3", "--interval", "-5"},
        {"--devices", "3", "--duration", "2h"},
        {"--devices", "3", "--port", "70000"},
        {"--devices", "3", "--port", "0"},
        {"--devices", "3", "--target", "224.0.0.1"},
        {"--devices", "3", "--target", "0.0.0.0"},
        {"--devices", "3", "--target", "localhost"},
        {"--send", "garbage@1s"},
        {"--send", "other", "--other-port", "9021"},
        {"--send", "wrong_length", "--wrong-length", "12"},
        {"--send", "wrong_length", "--wrong-length", "8193"},
        {"--flood", "1s", "--flood-kinds", "beacons,,other"},
        {"--flood", "1s", "--flood-kinds", "overlong", "--overlong-every", "0"},
        {"--plain=yes", "--devices", "1"},
        {},  // nothing to send
    };
    for (const auto& arguments : cases) {
        // The joined arguments go into every message below, because the loop would otherwise not
        // tell which case failed.
        std::string shown;
        for (const auto& a : arguments)
            shown += a + " ";
        auto result = RunToEnd(Simulator(arguments));
        EXPECT_EQ(result.exitCode, 2) << shown;
        EXPECT_TRUE(result.err.starts_with("beacon_simulator: ")) << shown << "-> " << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << shown;
        // The complaint belongs on stderr alone; a script reading stdout must get nothing from a
        // refused call.
        EXPECT_EQ(result.out, "") << shown;
    }
}

// --- sending from port 9021 through the raw socket ------------------------------

class SimulatorRawTest : public ::testing::Test {
protected:
    // Checked in SetUp so that it covers each test of the fixture. SimulatorKeys stands outside
    // the fixture and repeats the check itself.
    void SetUp() override { KX_REQUIRE(RawSockets()); }
    // Directs the simulator at this fixture's receiver, whose port is known because the member is
    // constructed before the test body runs. Key input is turned off, as these tests are steered
    // by the command line alone.
    std::vector<std::string> To(std::vector<std::string> arguments) const {
        arguments.insert(arguments.end(),
                         {"--port", std::to_string(receiver_.Port()), "--no-keys"});
        return arguments;
    }
    UdpReceiver receiver_;
};

TEST_F(SimulatorRawTest, BeaconsArriveFromPort9021OfEachDeviceWithItsBytes) {
    Process simulator(Simulator(To({"--devices", "10", "--device",
                                    "127.0.0.5=0102030405060708090A0B0C", "--duration", "550ms"})),
                      Captured());
    // No early end is given here: the 3 s go well past the 550 ms run, so that all beacons are
    // collected. The comparison with the summary's count below needs every one of them.
    auto received = receiver_.ReceiveUntil(Clock::now() + 3s);
    auto result = simulator.Finish(5s);

    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    auto sent = ParseSummary(result.out);
    ASSERT_TRUE(sent) << result.out;
    // The first newline is also the last character, so the output is exactly one line, the
    // summary.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1)
        << "quiet unless --verbose: " << result.out;
    // Covers the ten numbered devices and the one given by address together, and allows no loss
    // between the simulator and the socket.
    EXPECT_EQ(sent->beacons, received.size());

    // Holds one sample per device. Two devices with equal bytes, or a device that sent nothing,
    // leave fewer than ten entries.
    std::set<std::vector<std::uint8_t>> distinctBytes;
    for (int k = 1; k <= 10; ++k) {
        const auto beacons = From(received, "127.0.0." + std::to_string(10 + k));
        EXPECT_GE(beacons.size(), 3u) << "device " << k;  // every 100 ms for 550 ms: about 6
        EXPECT_LE(beacons.size(), 7u) << "device " << k;
        for (const auto& beacon : beacons) {
            EXPECT_EQ(beacon.senderPort, kBeaconPort);
            EXPECT_EQ(beacon.length, 12u);
            EXPECT_EQ(beacon.bytes, beacons.front().bytes)
                << "device " << k << " changed its bytes";
        }
        if (!beacons.empty()) distinctBytes.insert(beacons.front().bytes);
    }
    EXPECT_EQ(distinctBytes.size(), 10u);

    // Two hex digits make one byte, so "0102...0C" must arrive as the twelve bytes 1 to 12 in that
    // order.
    const auto given = From(received, "127.0.0.5");
    ASSERT_FALSE(given.empty());
    EXPECT_EQ(given.front().senderPort, kBeaconPort);
    EXPECT_EQ(given.front().bytes,
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(SimulatorRawTest, ScheduleStopsAndRestartsADevice) {
    // At 50 ms per beacon, device 1 has about six beacons before the stop at 300 ms and about six
    // more between 700 ms and the end. Device 2 has no schedule and serves as the control.
    Process simulator(Simulator(To({"--devices", "2", "--interval", "50ms", "--stop", "1@300ms",
                                    "--start", "1@700ms", "--duration", "1000ms", "--verbose"})),
                      Captured());
    auto received = receiver_.ReceiveUntil(Clock::now() + 3s);
    auto result = simulator.Finish(5s);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const auto first = From(received, "127.0.0.11");
    const auto second = From(received, "127.0.0.12");
    ASSERT_GE(first.size(), 4u);
    // Stopped from 300 ms to 700 ms: one gap of about 400 ms, beacons on both sides.
    const auto gap = LongestGap(first);
    // The last beacon before the stop may come up to one interval early, which makes the gap 400
    // to 450 ms; the limits leave room for timer delays on both sides.
    EXPECT_GE(gap, 330ms);
    EXPECT_LE(gap, 500ms);
    // 200 ms are four intervals: enough slack for a busy machine, yet only half of the pause that
    // device 1 makes.
    EXPECT_LT(LongestGap(second), 200ms) << "device 2 must keep beaconing";

    const auto stopped = result.out.find("stopped device 1 127.0.0.11\n");
    // Searching from the stop message onwards makes the order count. If that message is absent,
    // the search starts at npos and finds nothing either, so both checks fail.
    const auto restarted = result.out.find("started device 1 127.0.0.11\n", stopped);
    EXPECT_NE(stopped, std::string::npos) << result.out;
    EXPECT_NE(restarted, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("stopped device 2"), std::string::npos) << result.out;
}

TEST(SimulatorKeys, DigitTogglesADeviceAndQQuits) {
    KX_REQUIRE(RawSockets());
    UdpReceiver receiver;
    // Keys come through a pipe here, as they would from the terminal.
    Process simulator(Simulator({"--devices", "1", "--interval", "50ms", "--duration", "10s",
                                 "--port", std::to_string(receiver.Port())}),
                      Captured());
    // Builds the condition that ends ReceiveUntil early. The inner lambda copies n, so it stays
    // valid after this call has returned.
    auto countAtLeast = [](std::size_t n) {
        return [n](const Datagrams& d) { return d.size() >= n; };
    };
    // Shows that the device is beaconing before its key is pressed; without this the silence
    // checked next would prove nothing. Receiving ends with the second datagram, hence exactly 2.
    ASSERT_EQ(receiver.ReceiveUntil(Clock::now() + 2s, countAtLeast(2)).size(), 2u);

    simulator.WriteStdin("1");
    const auto stoppedAt = Clock::now();
    auto whileStopped = receiver.ReceiveUntil(stoppedAt + 400ms);
    // Beacons from the first 100 ms are forgiven: they may have been waiting in the socket or been
    // sent before the key was read. In the 300 ms after that, a device still running would send
    // about six.
    const auto late =
        std::count_if(whileStopped.begin(), whileStopped.end(),
                      [&](const ReceivedDatagram& d) { return d.arrived > stoppedAt + 100ms; });
    EXPECT_EQ(late, 0) << "device 1 still beacons after its key";

    // The same key switches the device on again. Its first beacon has to come within 200 ms, four
    // intervals.
    simulator.WriteStdin("1");
    const auto restartedAt = Clock::now();
    auto afterRestart = receiver.ReceiveUntil(restartedAt + 2s, countAtLeast(1));
    ASSERT_EQ(afterRestart.size(), 1u);
    EXPECT_LT(afterRestart.front().arrived - restartedAt, 200ms);

    // The run was set to 10 s, so an end within 1 s comes from the key and not from the duration.
    // The summary is expected after this kind of exit too.
    simulator.WriteStdin("q");
    const auto quitAt = Clock::now();
    auto result = simulator.Finish(3s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_LT(Clock::now() - quitAt, 1s);
    EXPECT_TRUE(ParseSummary(result.out)) << result.out;
}

// `extra` is added to the command line; the sender, port and length are what the datagrams must
// then show.
struct OneOffCase {
    std::string name;
    std::vector<std::string> extra;
    std::string sender;
    std::uint16_t otherPort;
    std::size_t wrongLength;
};

TEST_F(SimulatorRawTest, OneOffsArriveWithTheirPortsAndLengths) {
    // The first case pins down the defaults, the second overrides all three. A wrong length of 0
    // is a real case: an empty UDP datagram is still delivered and must count as one.
    const std::vector<OneOffCase> cases = {
        {"defaults", {}, "127.0.0.10", 9022, 13},
        {"chosen",
         {"--from", "127.0.0.7", "--other-port", "5000", "--wrong-length", "0"},
         "127.0.0.7",
         5000,
         0},
    };
    // Both cases share the fixture's receiver, so each has to take all of its three datagrams. One
    // left behind would shift the indexes of the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The one-offs are 50 ms apart, so they arrive in a known order: index 0 is "other", 1 is
        // "wrong_length" and 2 is "overlong".
        std::vector<std::string> arguments = {
            "--send", "other",          "--send",     "wrong_length@50ms",
            "--send", "overlong@100ms", "--duration", "300ms"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        Process simulator(Simulator(To(arguments)), Captured());
        auto received = receiver_.ReceiveUntil(Clock::now() + 3s,
                                               [](const Datagrams& d) { return d.size() >= 3; });
        auto result = simulator.Finish(5s);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(received.size(), 3u);

        EXPECT_EQ(received[0].sender, c.sender);
        EXPECT_EQ(received[0].senderPort, c.otherPort);
        EXPECT_EQ(received[0].length, 12u);
        EXPECT_EQ(received[1].sender, c.sender);
        EXPECT_EQ(received[1].senderPort, kBeaconPort);
        EXPECT_EQ(received[1].length, c.wrongLength);
        EXPECT_EQ(received[2].sender, c.sender);
        EXPECT_EQ(received[2].senderPort, kBeaconPort);
        EXPECT_EQ(received[2].length, 8193u);
        EXPECT_TRUE(received[2].truncated) << "8193 bytes do not fit a buffer of 8192";

        auto sent = ParseSummary(result.out);
        ASSERT_TRUE(sent) << result.out;
        // No devices were asked for, so each count comes from the one-offs alone.
        EXPECT_EQ(sent->beacons, 0u);
        EXPECT_EQ(sent->other, 1u);
        EXPECT_EQ(sent->wrongLength, 1u);
        EXPECT_EQ(sent->overlong, 1u);
        EXPECT_EQ(sent->failed, 0u);
    }
}

TEST(SimulatorPermission, WithoutCapNetRawItSaysWhatItNeeds) {
    // Only a privileged process can take a capability out of its bounding set, so this test needs
    // root although it checks the case without the permission.
    KX_REQUIRE(Root("dropping cap_net_raw for the child"));
    KX_REQUIRE(Tools({"setpriv"}));
    // A root process regains its capabilities on exec from the inheritable and the bounding set.
    // The capability has to leave both, or the simulator would start with it again.
    auto result = RunToEnd({"setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", kSimulator,
                            "--devices", "1", "--duration", "100ms", "--no-keys"});
    // A missing permission ends with 1, which keeps it apart from the 2 of a bad command line.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("needs root or cap_net_raw: "), std::string::npos) << result.err;
}

// --- in a network namespace of the test's own ------------------------------------

class SimulatorNamespaceTest : public ::testing::Test {
protected:
    // The network is created here and not as a plain member, so that nothing is set up before the
    // requirement has been checked.
    void SetUp() override {
        KX_REQUIRE(NetworkNamespaces());
        network_.emplace("sim");
        host_ = network_->AddHost("t");
    }
    std::optional<TestNetwork> network_;
    std::string host_;
};

// Every datagram the summary counts reaches the receiving socket or is
// dropped at its full buffer: the namespace has no other UDP traffic.
TEST_F(SimulatorNamespaceTest, FloodCountsWhatTheKernelDelivers) {
    // The receiver is created inside the lambda so that its socket belongs to the namespace. An
    // ASSERT in here leaves only the lambda, not the test, so code placed after RunInside would
    // still run.
    RunInside(host_, [&] {
        UdpReceiver receiver;
        // The counters are totals of the namespace, so only their growth from here on is compared.
        const auto deliveredBefore = UdpCounter("InDatagrams");
        const auto droppedBefore = UdpCounter("RcvbufErrors");
        Process simulator(Simulator({"--devices", "3", "--flood", "500ms", "--flood-kinds",
                                     "beacons,other,wrong_length,overlong", "--duration", "600ms",
                                     "--port", std::to_string(receiver.Port()), "--no-keys"}),
                          Captured());
        // Linux raises InDatagrams when a datagram is read from its socket, not when it is queued.
        // The receiver must therefore be emptied before the counters are read again.
        auto received = receiver.ReceiveUntil(Clock::now() + 2s);
        auto result = simulator.Finish(5s);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto sent = ParseSummary(result.out);
        ASSERT_TRUE(sent) << result.out;

        const auto total = sent->beacons + sent->other + sent->wrongLength + sent->overlong;
        EXPECT_GT(sent->beacons, 1000u) << "a flood of 500 ms";
        EXPECT_EQ(sent->other, sent->overlong) << "one of each kind per round";
        // Each round sends one beacon per device: 400 rounds make 400 "other" and at least 1200
        // beacons.
        EXPECT_GE(sent->beacons, 3 * sent->other);
        // Growth of both counters added up: 5000 read and 200 dropped must equal 5200 sent.
        EXPECT_EQ(UdpCounter("InDatagrams") - deliveredBefore + UdpCounter("RcvbufErrors") -
                      droppedBefore,
                  total);
        EXPECT_LE(received.size(), total);
        EXPECT_FALSE(received.empty());
    });
}

// A flood can carry its overlong datagram in every Nth round only, for the
// mix of a real network, where few datagrams are too long.
TEST_F(SimulatorNamespaceTest, FloodSendsOverlongInEveryNthRound) {
    RunInside(host_, [&] {
        // Only supplies a bound port. Nothing is read from it, as the check below uses the
        // simulator's own counts.
        UdpReceiver receiver;
        Process simulator(
            Simulator({"--devices", "1", "--flood", "300ms", "--flood-kinds", "other,overlong",
                       "--overlong-every", "5", "--duration", "400ms", "--port",
                       std::to_string(receiver.Port()), "--no-keys"}),
            Captured());
        auto result = simulator.Finish(5s);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto sent = ParseSummary(result.out);
        ASSERT_TRUE(sent) << result.out;
        EXPECT_GT(sent->other, 100u);
        // Division rounded up, since the first round already carries one: 11 rounds give (11 + 4)
        // / 5 = 3, for rounds 1, 6 and 11, and 10 rounds give 2.
        EXPECT_EQ(sent->overlong, (sent->other + 4) / 5) << "rounds 1, 6, 11, ...";
    });
}

TEST_F(SimulatorNamespaceTest, PlainSocketsSendFromTheDeviceAddressAndPort9021) {
    RunInside(host_, [&] {
        UdpReceiver receiver;
        const auto port = std::to_string(receiver.Port());
        Process simulator(
            Simulator({"--plain", "--devices", "2", "--send", "other", "--send", "overlong@50ms",
                       "--duration", "300ms", "--port", port, "--no-keys"}),
            Captured());
        // Waits the full 2 s, well beyond the 300 ms run, so the socket is empty before the second
        // part of the test.
        auto received = receiver.ReceiveUntil(Clock::now() + 2s);
        auto result = simulator.Finish(5s);
        ASSERT_EQ(result.exitCode, 0) << result.err;

        for (const char* device : {"127.0.0.11", "127.0.0.12"}) {
            const auto beacons = From(received, device);
            ASSERT_GE(beacons.size(), 2u) << device;
            EXPECT_EQ(beacons.front().senderPort, kBeaconPort);
            EXPECT_EQ(beacons.front().length, 12u);
        }
        const auto oneOffs = From(received, "127.0.0.10");
        ASSERT_EQ(oneOffs.size(), 2u);
        EXPECT_EQ(oneOffs[0].senderPort, 9022);
        EXPECT_EQ(oneOffs[1].senderPort, kBeaconPort);
        EXPECT_EQ(oneOffs[1].length, 8193u);

        // With port 9021 taken, as by the finder on the same host, it says so and exits 1.
        Process holder(Simulator({"--plain", "--devices", "1", "--duration", "2s", "--port", port,
                                  "--no-keys"}),
                       Captured());
        // The first beacon shows that the holder has bound its port. Starting the second simulator
        // earlier could let it win the port.
        receiver.ReceiveUntil(Clock::now() + 2s, [](const Datagrams& d) { return !d.empty(); });
        auto taken = RunToEnd(Simulator({"--plain", "--devices", "1", "--duration", "300ms",
                                         "--port", port, "--no-keys"}),
                              {});
        EXPECT_EQ(taken.exitCode, 1);
        EXPECT_NE(taken.err.find("cannot bind 127.0.0.11:9021"), std::string::npos) << taken.err;
        holder.Finish(3s);
    });
}

}  // namespace
}  // namespace kx::test
