// kxnet-finder-watch as a program, on a device network of namespaces: what
// it writes, when it ends and with which code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/beacon.h"
#include "core/device_table.h"
#include "core/system_sources.h"
#include "net/icmp_echo.h"
#include "net/mac_sweep.h"
#include "net/neighbour_table.h"
#include "net/ping_sweep.h"
#include "tests/support/device_network.h"
#include "tests/support/fakes.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_network.h"

namespace kx::test {
namespace {

using Json = nlohmann::json;
using std::chrono::system_clock;

// The program in the finder's namespace, its output in a file of its own.
// Where it answers --list is the test's to say: by default nowhere, so that
// runs side by side never meet in a folder of the machine's.
std::vector<std::string> WatchEnvironment(std::vector<std::string> more = {}) {
    std::vector<std::string> env = std::move(more);
    for (const std::string fallback :
         {"TZ=UTC0", "LC_ALL=C", "XDG_RUNTIME_DIR=", "RUNTIME_DIRECTORY="}) {
        const std::string name = fallback.substr(0, fallback.find('=') + 1);
        if (std::none_of(env.begin(), env.end(),
                         [&](const std::string& given) { return given.starts_with(name); }))
            env.push_back(fallback);
    }
    return env;
}

class WatchProgram {
public:
    WatchProgram(const DeviceNetwork& network, std::vector<std::string> options,
                 std::vector<std::string> env = {})
        : WatchProgram(network.FinderNamespace(), std::move(options), std::move(env)) {}
    WatchProgram(const std::string& netns, std::vector<std::string> options,
                 std::vector<std::string> env = {})
        : logPath_("/tmp/kx-watch-test-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++runs_) + ".log"),
          process_(Argv(std::move(options)),
                   {.env = WatchEnvironment(std::move(env)), .netns = netns, .logPath = logPath_}) {
    }
    ~WatchProgram() {
        process_.Kill();
        ::unlink(logPath_.c_str());
    }

    Process& process() { return process_; }

    // The whole lines written so far.
    std::vector<std::string> Lines() const { return WholeLines(FileText(logPath_)); }

    // Every line parsed as JSON; a line that is not JSON fails the test.
    std::vector<Json> Events() const {
        std::vector<Json> events;
        for (const std::string& line : Lines()) {
            const Json event = Json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.is_object()) {
                ADD_FAILURE() << "not a JSON object: " << line;
                continue;
            }
            events.push_back(event);
        }
        return events;
    }

    // The first event matching `name` (and `address`, when given), waiting
    // for it up to `limit`.
    std::optional<Json> WaitForEvent(const std::string& name, const std::string& address = "",
                                     Millis limit = Millis{5000}, std::size_t after = 0) const {
        std::optional<Json> found;
        WaitUntil(
            [&] {
                const auto events = Events();
                for (std::size_t i = after; i < events.size(); ++i)
                    if (events[i].value("event", "") == name &&
                        (address.empty() || events[i].value("address", "") == address)) {
                        found = events[i];
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }

    std::string Log() const { return FileText(logPath_); }

private:
    static std::vector<std::string> Argv(std::vector<std::string> options) {
        options.insert(options.begin(), KX_WATCH_PROGRAM);
        return options;
    }

    static inline std::atomic<int> runs_{0};
    std::string logPath_;
    Process process_;
};

constexpr const char* kListHeader =
    "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\tname";

// Milliseconds between an event's RFC 3339 time (written under TZ=UTC0) and
// `since`.
long long MillisAfter(const Json& event, system_clock::time_point since) {
    const std::string time = event.at("time");
    std::tm parts{};
    int millis = 0;
    if (sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%d+00:00", &parts.tm_year, &parts.tm_mon,
               &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
        throw std::runtime_error("not an RFC 3339 time in UTC: " + time);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const auto at = system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - since).count();
}

std::size_t CountEvents(const std::vector<Json>& events, const std::string& name) {
    std::size_t n = 0;
    for (const Json& e : events)
        n += e.value("event", "") == name;
    return n;
}

TEST(WatchProgram, TellsDiscoveryLossReturnAndWrongLengthAsJsonAndSumsUpOnSigterm) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(2);
    WatchProgram watch(network, {"--json"});
    network.SetBeaconing(1, true);
    network.SetBeaconing(2, true);
    const std::string first = DeviceNetwork::DeviceAddress(1);
    const std::string second = DeviceNetwork::DeviceAddress(2);
    const auto discovered = watch.WaitForEvent("discovered", second);
    ASSERT_TRUE(discovered) << watch.Log();
    EXPECT_EQ(discovered->at("slot"), 2);
    EXPECT_TRUE(discovered->at("serial").is_null());
    ASSERT_TRUE(watch.WaitForEvent("discovered", first)) << watch.Log();

    // The last beacon went out at most one beacon period before this; 300 ms
    // of silence and one 150 ms refresh period later it is lost (50 ms more
    // for a busy machine's scheduling).
    network.SetBeaconing(2, false);
    const auto stopped = system_clock::now();
    const auto lost = watch.WaitForEvent("lost", second);
    ASSERT_TRUE(lost) << watch.Log();
    EXPECT_EQ(lost->at("slot"), 2);
    EXPECT_LE(MillisAfter(*lost, stopped), 450 + 50) << lost->dump();
    EXPECT_GE(MillisAfter(*lost, stopped), 300 - 100) << lost->dump();

    network.SetBeaconing(2, true);
    const auto back = watch.WaitForEvent("back", second);
    ASSERT_TRUE(back) << watch.Log();
    EXPECT_EQ(back->at("slot"), 2);

    const std::string spare = DeviceNetwork::SpareAddress(1);
    network.SendFrom(1, spare, kBeaconPort, std::vector<std::uint8_t>(13, 0xAB));
    const auto wrong = watch.WaitForEvent("wrong-length", spare);
    ASSERT_TRUE(wrong) << watch.Log();
    EXPECT_EQ(wrong->at("length"), 13);

    ::kill(watch.process().Pid(), SIGTERM);
    EXPECT_EQ(watch.process().WaitForExit(Millis{5000}), 0);
    const std::vector<Json> events = watch.Events();
    ASSERT_FALSE(events.empty());
    const Json& summary = events.back();
    EXPECT_EQ(summary.at("event"), "summary") << summary.dump();
    EXPECT_EQ(summary.at("live"), 2);
    EXPECT_EQ(summary.at("known"), 2);
    EXPECT_GT(summary.at("beacons").get<int>(), 4);
    EXPECT_EQ(summary.at("other"), 0);
    EXPECT_EQ(summary.at("discarded"), 0) << "nothing but beacons every 100 ms";
    EXPECT_EQ(CountEvents(events, "discovered"), 2u);
    EXPECT_EQ(CountEvents(events, "summary"), 1u);
    for (const Json& e : events)
        EXPECT_TRUE(e.contains("time") && e.contains("event")) << e.dump();
}

TEST(WatchProgram, WritesTheLogPanesTextsAndOtherDatagramsWhenAsked) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(1);
    WatchProgram watch(network, {"--log-other"});
    network.SetBeaconing(1, true);
    const std::string device = DeviceNetwork::DeviceAddress(1);
    const std::regex discovered(device + ": Discovered at [0-9]{2}:[0-9]{2}:[0-9]{2}");
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto lines = watch.Lines();
            return !lines.empty() && std::regex_match(lines.front(), discovered);
        },
        Millis{5000}))
        << watch.Log();
    const std::string spare = DeviceNetwork::SpareAddress(1);
    network.SendFrom(1, spare, 5000, {0x0A, 0xFF, 0x00});
    network.SendFrom(1, spare, kBeaconPort, {});
    const std::string other = spare + ":5000 [0A FF 00 ]";
    const std::string wrong = "UDP packet from " + spare + " has wrong length: 0 instead of 12!";
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto lines = watch.Lines();
            return std::find(lines.begin(), lines.end(), wrong) != lines.end();
        },
        Millis{5000}))
        << watch.Log();

    ::kill(watch.process().Pid(), SIGINT);
    EXPECT_EQ(watch.process().WaitForExit(Millis{5000}), 0);
    const auto lines = watch.Lines();
    ASSERT_GE(lines.size(), 4u) << watch.Log();
    EXPECT_EQ(lines[1], other);
    EXPECT_EQ(lines[2], wrong);
    EXPECT_TRUE(std::regex_match(
        lines.back(), std::regex(R"(\[1/1\] KX\.NET quick finder   Veltrane packets: [0-9]+   )"
                                 R"(non-Veltrane: 1)")))
        << lines.back();
}

TEST(WatchProgram, UntilLiveEndsWithZeroOnceReachedAndThreeWhenNot) {
    KX_REQUIRE(NetworkNamespaces());
    struct Case {
        int beaconing;
        std::string seconds;
        int exitCode;
    };
    const Case cases[] = {{2, "5", 0}, {1, "1.5", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("devices beaconing: " + std::to_string(c.beaconing));
        DeviceNetwork network(2);
        for (int k = 1; k <= c.beaconing; ++k)
            network.SetBeaconing(k, true);
        WatchProgram watch(network, {"--json", "--until-live", "2", "--seconds", c.seconds});
        EXPECT_EQ(watch.process().WaitForExit(Millis{8000}), c.exitCode) << watch.Log();
        const std::vector<Json> events = watch.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(CountEvents(events, "discovered"), static_cast<std::size_t>(c.beaconing));
        EXPECT_EQ(events.back().at("event"), "summary");
        EXPECT_EQ(events.back().at("live"), c.beaconing);
    }
}

TEST(WatchProgram, APortTakenEndsWithOneAndNamesTheLikelyReason) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(0);
    const OwnedFd holder = OpenUdpSocketIn(network.FinderNamespace(), "0.0.0.0", kBeaconPort);
    const RunResult run =
        RunToEnd({KX_WATCH_PROGRAM, "--json"},
                 {.env = WatchEnvironment(), .netns = network.FinderNamespace(), .capture = true},
                 Millis{5000});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "kxnet-finder-watch: Could not bind socket. Address and port are already in use. "
              "Another finder probably holds UDP port 9021: a KXNet_sniffer window or another "
              "kxnet-finder-watch ('ss -ulpn sport = :9021' shows which).\n");
}

TEST(WatchProgram, WithoutIcmpPermissionOnlyPingFailsToStartWithTheWindowsHint) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"setpriv"}));
    DeviceNetwork network(0);
    RunOrThrow({"ip", "netns", "exec", network.FinderNamespace(), "sysctl", "-qw",
                "net.ipv4.ping_group_range=1 0"});
    const std::vector<std::string> asNobody = {"setpriv",
                                               "--reuid=65534",
                                               "--regid=65534",
                                               "--clear-groups",
                                               KX_WATCH_PROGRAM,
                                               "--seconds",
                                               "0.3"};
    const ProcessOptions inFinder{
        .env = WatchEnvironment(), .netns = network.FinderNamespace(), .capture = true};
    const RunResult watching = RunToEnd(asNobody, inFinder, Millis{5000});
    EXPECT_EQ(watching.exitCode, 0) << watching.err;
    EXPECT_EQ(watching.err, "");

    std::vector<std::string> pinging = asNobody;
    pinging.push_back("--ping");
    const RunResult run = RunToEnd(pinging, inFinder, Millis{5000});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        run.err.starts_with("kxnet-finder-watch: Unable to get ping handle: this user may "
                            "not send ICMP echo requests. Permit them with"))
        << run.err;
    EXPECT_NE(run.err.find("setcap cap_net_raw+ep "), std::string::npos) << run.err;
}

// What the window's "Ping all" and "MAC addr." write for these devices: the
// same sweeps over the same table, run here inside the finder's namespace.
std::vector<std::string> WindowSweepLines(const DeviceNetwork& network, int devices) {
    RecordingLog pane;
    RunInside(network.FinderNamespace(), [&] {
        DeviceTable table;
        for (int k = 1; k <= devices; ++k)
            table.Devices[k].IP = DeviceNetwork::DeviceAddress(k);
        table.DeviceCount = static_cast<std::uint8_t>(devices);
        TPing ping;
        NeighbourTable arp;
        MonotonicTickSource clock;
        FakeCheckBox box;
        PingAllDevices(table, ping, clock, pane, box);
        QueryAllHardwareAddresses(table, arp, pane, box);
    });
    return pane.lines;
}

// The round-trip times differ from run to run.
std::string WithoutTime(const std::string& line) {
    return std::regex_replace(line, std::regex(R"(OK \([0-9]+ ms\))"), "OK (n ms)");
}

TEST(WatchProgram, PingAndMacWriteWhatTheWindowsSweepsWriteOnceTheTableHasSettled) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(2);
    network.SetBeaconing(1, true);
    network.SetBeaconing(2, true);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "human lines");
        std::vector<std::string> options = {"--ping", "--mac", "--settle", "0.5"};
        if (json) options.push_back("--json");
        WatchProgram watch(network, options);
        // Two discoveries, then the separator and two lines of each sweep.
        const std::size_t expected = json ? 2 + 2 + 2 : 2 + 3 + 3;
        ASSERT_TRUE(WaitUntil([&] { return watch.Lines().size() >= expected; }, Millis{8000}))
            << watch.Log();
        watch.process().Stop();
        const std::vector<std::string> window = WindowSweepLines(network, 2);
        ASSERT_EQ(window.size(), 6u);
        EXPECT_EQ(window[4], DeviceNetwork::DeviceAddress(1) + " >> 00:16:42:01:02:05  (KX.NET)");
        if (!json) {
            const auto lines = watch.Lines();
            ASSERT_GE(lines.size(), expected);
            for (std::size_t i = 0; i < window.size(); ++i)
                EXPECT_EQ(WithoutTime(lines[2 + i]), WithoutTime(window[i])) << i;
            // The pane's lines carry no serial number: the table after the
            // summary does.
            ASSERT_GE(lines.size(), 3u);
            const std::vector<std::string> table(lines.end() - 3, lines.end());
            EXPECT_EQ(table[0], std::string(kListHeader)) << watch.Log();
            EXPECT_TRUE(table[1].starts_with(DeviceNetwork::DeviceAddress(1) +
                                             "\t517\t00:16:42:01:02:05\tlive\t"))
                << table[1];
            EXPECT_TRUE(table[2].starts_with(DeviceNetwork::DeviceAddress(2) +
                                             "\t\t02:00:00:00:00:02\tlive\t"))
                << table[2];
            continue;
        }
        const std::vector<Json> events = watch.Events();
        ASSERT_GE(events.size(), expected);
        for (int k = 1; k <= 2; ++k) {
            const Json& ping = events[1 + k];
            EXPECT_EQ(ping.at("event"), "ping");
            EXPECT_EQ(ping.at("address"), DeviceNetwork::DeviceAddress(k));
            EXPECT_EQ(ping.at("slot"), k);
            EXPECT_EQ(ping.at("status"), "OK");
            // Milliseconds to the microsecond.
            EXPECT_DOUBLE_EQ(ping.at("ms").get<double>(), ping.at("us").get<double>() / 1000);
            // The same line as the window's, but for the measured time.
            EXPECT_EQ(WithoutTime(window[k]),
                      WithoutTime("Ping " + DeviceNetwork::DeviceAddress(k) + " ... OK (" +
                                  std::to_string(ping.at("ms").get<int>()) + " ms)"));
            EXPECT_TRUE(ping.at("name").is_null());
        }
        const Json& match = events[4];
        EXPECT_EQ(match.at("event"), "hardware-address");
        EXPECT_EQ(match.at("mac"), "00:16:42:01:02:05");
        EXPECT_EQ(match.at("serial"), 517);
        const Json& plain = events[5];
        EXPECT_EQ(plain.at("mac"), "02:00:00:00:00:02");
        EXPECT_TRUE(plain.at("serial").is_null());
        EXPECT_EQ(window[5], DeviceNetwork::DeviceAddress(2) + " >> 02:00:00:00:00:02");
    }
}

// Devices that ignore echoes make each echo of the sweep wait its whole
// second: a SIGTERM then ends the sweep after the echo in hand, with the
// summary, not after the whole sweep.
TEST(WatchProgram, SigtermDuringAPingSweepEndsItAfterTheEchoInHand) {
    KX_REQUIRE(NetworkNamespaces());
    constexpr int kDevices = 5;
    DeviceNetwork network(kDevices);
    for (int k = 1; k <= kDevices; ++k) {
        const RunResult ignoring = network.InNamespace(
            network.DeviceNamespace(k), {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"});
        ASSERT_EQ(ignoring.exitCode, 0) << ignoring.err;
        network.SetBeaconing(k, true);
    }
    WatchProgram watch(network, {"--json", "--ping", "--settle", "0.3"});
    ASSERT_TRUE(watch.WaitForEvent("ping", "", Millis{8000})) << watch.Log();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(watch.process().Pid(), SIGTERM);
    EXPECT_EQ(watch.process().WaitForExit(Millis{5000}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(2000))
        << "one echo in hand at most, not the " << kDevices - 1 << " left";
    const std::vector<Json> events = watch.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event"), "summary") << events.back().dump();
    EXPECT_LT(CountEvents(events, "ping"), static_cast<std::size_t>(kDevices));
}

// --list, run in the finder's namespace as `asUser` (setpriv's options, none
// for root) with `env`.
RunResult List(const DeviceNetwork& network, std::vector<std::string> options,
               std::vector<std::string> env = {}, std::vector<std::string> asUser = {}) {
    std::vector<std::string> argv;
    if (!asUser.empty()) {
        argv = {"setpriv"};
        argv.insert(argv.end(), asUser.begin(), asUser.end());
    }
    argv.push_back(KX_WATCH_PROGRAM);
    argv.push_back("--list");
    argv.insert(argv.end(), options.begin(), options.end());
    return RunToEnd(argv,
                    {.env = WatchEnvironment(std::move(env)),
                     .netns = network.FinderNamespace(),
                     .capture = true},
                    Millis{10000});
}

// --list asks the packaged service's socket too: where one runs on this
// machine, it would answer for the watch a test means to be alone.
Unmet NoServiceAnswering() {
    const std::string socket = "/run/kxnet-finder-watch/kxnet-finder-watch.sock";
    if (!std::filesystem::exists(socket)) return std::nullopt;
    return "no kxnet-finder-watch service running here (" + socket + " exists)";
}

// One table line of the finder's namespace: the interface is the finder's
// veth, whatever its name.
std::regex ListLine(const std::string& address, const std::string& rest, const std::string& name) {
    return std::regex(address + "\t" + rest + "\t[0-9]+\t[a-z0-9@-]+\t" + name);
}

TEST(WatchList, ARunningWatchTellsWhoIsThereWithNamesAsTextAndAsJson) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(2);
    network.SetBeaconing(1, true);
    network.SetBeaconing(2, true);
    TempFolder runtime;
    const std::string names = runtime.Path() + "/names";
    {
        std::ofstream file(names);
        file << "# the site's devices\n" << DeviceNetwork::DeviceAddress(1) << " Boiler room\n";
    }
    const std::string xdg = "XDG_RUNTIME_DIR=" + runtime.Path();
    WatchProgram watch(network, {"--json", "--names", names}, {xdg});
    const auto discovered = watch.WaitForEvent("discovered", DeviceNetwork::DeviceAddress(1));
    ASSERT_TRUE(discovered) << watch.Log();
    EXPECT_EQ(discovered->at("name"), "Boiler room");
    ASSERT_TRUE(watch.WaitForEvent("discovered", DeviceNetwork::DeviceAddress(2))) << watch.Log();

    // The watch holds the port: only its answer can give a table here.
    const RunResult text = List(network, {}, {xdg});
    EXPECT_EQ(text.exitCode, 0) << text.err << watch.Log();
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> lines = WholeLines(text.out);
    ASSERT_EQ(lines.size(), 3u) << text.out;
    EXPECT_EQ(lines[0], kListHeader);
    EXPECT_TRUE(std::regex_match(
        lines[1], ListLine(DeviceNetwork::DeviceAddress(1), "\t\tlive", "Boiler room")))
        << lines[1];
    EXPECT_TRUE(
        std::regex_match(lines[2], ListLine(DeviceNetwork::DeviceAddress(2), "\t\tlive", "")))
        << lines[2];

    const RunResult json = List(network, {"--json"}, {xdg});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const Json list = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 2) << json.out;
    EXPECT_EQ(list[0].at("address"), DeviceNetwork::DeviceAddress(1));
    EXPECT_EQ(list[0].at("name"), "Boiler room");
    EXPECT_EQ(list[0].at("state"), "live");
    EXPECT_TRUE(list[0].at("serial").is_null() && list[0].at("mac").is_null());
    EXPECT_TRUE(list[1].at("name").is_null());

    // The socket goes with the watch.
    watch.process().Stop();
    EXPECT_FALSE(std::filesystem::exists(runtime.Path() + "/kxnet-finder-watch.sock"));
    // None events of the watch were held up or changed by the asking.
    for (const Json& event : watch.Events())
        EXPECT_NE(event.value("event", ""), "error") << event.dump();
}

TEST(WatchList, WithNoWatchRunningItListensForSettleSecondsAndWithMacGivesSerials) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(NoServiceAnswering());
    DeviceNetwork network(2);
    network.SetBeaconing(1, true);
    network.SetBeaconing(2, true);
    TempFolder runtime;
    const auto started = std::chrono::steady_clock::now();
    const RunResult run =
        List(network, {"--settle", "1", "--mac"}, {"XDG_RUNTIME_DIR=" + runtime.Path()});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = WholeLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], kListHeader);
    EXPECT_TRUE(std::regex_match(
        lines[1], ListLine(DeviceNetwork::DeviceAddress(1), "517\t00:16:42:01:02:05\tlive", "")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2], ListLine(DeviceNetwork::DeviceAddress(2), "\t02:00:00:00:00:02\tlive", "")))
        << lines[2];
    // A listing run answers no one.
    EXPECT_FALSE(std::filesystem::exists(runtime.Path() + "/kxnet-finder-watch.sock"));
}

// The port held by a program that does not answer, as a window holds it:
// with CAP_NET_RAW the table comes from copies of the datagrams, leaving the
// holder its own; without it there is no table, and that is said.
TEST(WatchList, APortHeldByAProgramThatDoesNotAnswerIsReadBesideItOrSaidSo) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(NoServiceAnswering());
    KX_REQUIRE(Tools({"setpriv"}));
    DeviceNetwork network(1);
    network.SetBeaconing(1, true);
    const OwnedFd holder = OpenUdpSocketIn(network.FinderNamespace(), "0.0.0.0", kBeaconPort);

    const RunResult root = List(network, {"--settle", "0.5"});
    EXPECT_EQ(root.exitCode, 0) << root.err;
    EXPECT_EQ(root.err, "");
    const std::vector<std::string> lines = WholeLines(root.out);
    ASSERT_EQ(lines.size(), 2u) << root.out;
    EXPECT_TRUE(
        std::regex_match(lines[1], ListLine(DeviceNetwork::DeviceAddress(1), "\t\tlive", "")))
        << lines[1];
    // The holder got its beacons all the same.
    std::uint8_t beacon[64];
    EXPECT_EQ(::recv(holder.get(), beacon, sizeof beacon, MSG_DONTWAIT), 12);

    const RunResult nobody = List(network, {"--settle", "0.2"}, {},
                                  {"--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(nobody.exitCode, 1);
    EXPECT_EQ(nobody.out, "");
    EXPECT_EQ(nobody.err,
              "kxnet-finder-watch: no table: no running kxnet-finder-watch answered, and UDP port "
              "9021 is held by a program that does not answer --list, most likely a KXNet_sniffer "
              "window ('ss -ulpn sport = :9021' shows which), and reading a copy of its datagrams "
              "beside it needs root or the cap_net_raw capability.\n");
}

// A user's run answers that user and root, the service every local user: by
// the peer's credentials, which another uid can't get past even where the
// file's mode would let it in.
TEST(WatchList, AUsersWatchAnswersOnlyThatUserAndRootTheServiceEveryone) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(NoServiceAnswering());
    KX_REQUIRE(Tools({"setpriv"}));
    DeviceNetwork network(1);
    network.SetBeaconing(1, true);
    const std::vector<std::string> nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    // Past the file's mode, as a process with CAP_DAC_OVERRIDE is.
    const std::vector<std::string> otherWithOverride = {
        "--reuid=65533", "--regid=65533", "--clear-groups", "--inh-caps=+dac_override",
        "--ambient-caps=+dac_override"};
    {
        TempFolder runtime(0755);  // others may enter, as /tmp would let them
        const std::string xdg = "XDG_RUNTIME_DIR=" + runtime.Path();
        const std::string socket = runtime.Path() + "/kxnet-finder-watch.sock";
        WatchProgram watch(network, {"--json"}, {xdg});
        ASSERT_TRUE(watch.WaitForEvent("discovered")) << watch.Log();
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }, Millis{5000}));

        const RunResult root = List(network, {}, {xdg});
        EXPECT_EQ(root.exitCode, 0) << root.err;
        struct Case {
            const char* who;
            std::vector<std::string> setpriv;
            std::string refusal;
        };
        const Case cases[] = {
            {"nobody", nobody, socket + ": Permission denied"},
            {"uid 65533 past the file's mode", otherWithOverride,
             socket + ": this watch answers only its own user and root"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.who);
            const RunResult other = List(network, {"--settle", "0.2"}, {xdg}, c.setpriv);
            EXPECT_EQ(other.exitCode, 1);
            EXPECT_EQ(other.out, "");
            EXPECT_NE(other.err.find("no running kxnet-finder-watch answered (" + c.refusal + ")"),
                      std::string::npos)
                << other.err;
        }
    }
    TempFolder service(0755);
    const std::string runtimeDirectory = "RUNTIME_DIRECTORY=" + service.Path();
    WatchProgram watch(network, {"--json"}, {runtimeDirectory});
    ASSERT_TRUE(watch.WaitForEvent("discovered")) << watch.Log();
    ASSERT_TRUE(WaitUntil(
        [&] { return std::filesystem::exists(service.Path() + "/kxnet-finder-watch.sock"); },
        Millis{5000}));
    const RunResult other = List(network, {}, {runtimeDirectory}, nobody);
    EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_EQ(WholeLines(other.out).size(), 2u) << other.out;
}

TEST(WatchList, ASecondWatchLeavesThePlaceToTheFirstAndALeftSocketIsTakenOver) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"unshare"}));
    DeviceNetwork network(1);
    network.SetBeaconing(1, true);
    TempFolder runtime;
    const std::string xdg = "XDG_RUNTIME_DIR=" + runtime.Path();
    const std::string socket = runtime.Path() + "/kxnet-finder-watch.sock";
    auto answering = std::make_unique<WatchProgram>(network, std::vector<std::string>{"--json"},
                                                    std::vector<std::string>{xdg});
    ASSERT_TRUE(answering->WaitForEvent("discovered")) << answering->Log();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }, Millis{5000}));

    // A watch in a network of its own, the same user's folder: it watches
    // on, unasked.
    const std::string otherLog = runtime.Path() + "/other.log";
    Process other({"unshare", "--net", KX_WATCH_PROGRAM, "--json"},
                  {.env = WatchEnvironment({xdg}), .logPath = otherLog});
    const std::string notice =
        "kxnet-finder-watch: --list can't ask this watch: another finder (a "
        "kxnet-finder-watch or a KXNet_sniffer window) answers at " +
        socket + "\n";
    EXPECT_TRUE(WaitUntil([&] { return FileText(otherLog).find(notice) != std::string::npos; },
                          Millis{5000}))
        << FileText(otherLog);
    EXPECT_TRUE(other.Running());
    other.Stop();
    EXPECT_EQ(WholeLines(List(network, {}, {xdg}).out).size(), 2u) << "still the first one's table";

    // Killed, the first leaves its socket file behind; the next watch takes it.
    ::kill(answering->process().Pid(), SIGKILL);
    EXPECT_TRUE(answering->process().WaitForExit(Millis{5000}));
    answering.reset();
    ASSERT_TRUE(std::filesystem::exists(socket));
    WatchProgram next(network, {"--json"}, {xdg});
    ASSERT_TRUE(next.WaitForEvent("discovered")) << next.Log();
    const RunResult run = List(network, {}, {xdg});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(WholeLines(run.out).size(), 2u) << run.out;
}

TEST(WatchProgram, ABadNamesFileEndsWithTwoAndTheLineAtFault) {
    TempFolder folder;
    const std::string names = folder.Path() + "/names";
    {
        std::ofstream file(names);
        file << "517 Boiler\nnot-a-key Door\n";
    }
    const RunResult bad = RunToEnd({KX_WATCH_PROGRAM, "--names", names}, {.capture = true});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("kxnet-finder-watch: " + names + ":2: ")) << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;

    const RunResult missing =
        RunToEnd({KX_WATCH_PROGRAM, "--names", folder.Path() + "/none"}, {.capture = true});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.err,
              "kxnet-finder-watch: " + folder.Path() + "/none: No such file or directory\n");
}

// Out of descriptors, the ICMP socket can't be had: the cause is said, not
// a permission hint. (Not run under UndefinedBehaviorSanitizer, whose vptr
// check needs a descriptor of its own and reports where there is no fault.)
TEST(WatchProgram, PingOutOfDescriptorsNamesTheCause) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"prlimit"}));
    DeviceNetwork network(0);
    // The lowest limits that get as far as the ICMP socket, whichever
    // descriptors come before it.
    std::string said;
    for (int limit = 4; limit <= 12 && said.empty(); ++limit) {
        const RunResult run = RunToEnd(
            {"prlimit", "--nofile=" + std::to_string(limit), KX_WATCH_PROGRAM, "--ping",
             "--seconds", "0.2"},
            {.env = WatchEnvironment(), .netns = network.FinderNamespace(), .capture = true},
            Millis{5000});
        ASSERT_NE(run.exitCode, 0) << "limit " << limit << " can't be enough: " << run.err;
        if (run.err.find("ping handle") != std::string::npos) said = run.err;
    }
    EXPECT_EQ(said, "kxnet-finder-watch: Unable to get ping handle: Too many open files\n");
}

}  // namespace
}  // namespace kx::test
