// kxnet-finder-watch beside the window it stands in for: the window
// (KXNet_sniffer on a private X display), the watch writing the pane's texts
// and the watch writing JSON, each in a host of its own on one segment, so
// that the very same broadcast datagrams reach all three. One script of
// traffic (discoveries, a loss and a return, a wrong-length, an over-long
// and an other-port datagram), then "Ping all" and "MAC addr." in each: the
// watch's lines must be the window's log-pane lines, and each JSON event the
// event of the pane entry at its place.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/beacon.h"
#include "tests/support/finder_layout.h"
#include "tests/support/finder_window.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/segment_network.h"
#include "tests/support/x_display.h"

namespace kx::test {
namespace {

// A device's discovery, loss or return, as its pane line says.
bool IsPassageLine(const std::string& line) {
    for (const char* words :
         {": Discovered at ", ": Connection established at ", ": Connection lost at "})
        if (line.find(words) != std::string::npos) return true;
    return false;
}

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The segment's hosts: the window, the watch's texts, the watch's JSON.
constexpr int kWindowHost = 1, kTextHost = 2, kJsonHost = 3;
constexpr int kDevices = 3;
// The one-off datagrams come from an address that sends nothing else.
constexpr int kOddSender = 3;

// The script, from its start. Each step is well apart from the one before,
// so that no program can take two steps' datagrams in one order and another
// program in the other, whatever the phase of each program's refresh.
constexpr auto kDeviceStarts = std::array{0ms, 400ms, 800ms};
constexpr auto kSilenceFrom = 1600ms;  // device 2, lost some 300 to 450 ms later
constexpr auto kSilenceTo = 2700ms;
constexpr auto kWrongLengthAt = 3300ms;
constexpr auto kOverlongAt = 3800ms;
constexpr auto kOtherAt = 4300ms;
constexpr auto kPingClickAt = 5000ms;
constexpr auto kMacClickAt = 5600ms;
// The watch sweeps once no new device has turned up for this long: after the
// last discovery (device 3 at 0.8 s, taken in at the next refresh) that is
// close to the window's click on "Ping all", well after the other-port datagram.
constexpr const char* kSettleSeconds = "4.2";

constexpr std::size_t kOverlongLength = 8193;  // one more than the listener takes
const std::vector<std::uint8_t> kWrongLength(5, 0x5A);
const std::vector<std::uint8_t> kOtherBytes{0x0A, 0xFF, 0x00};
constexpr std::uint16_t kOtherPort = 5000;

std::string Dump(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += "  |" + l + "|\n";
    return text;
}

// The time of day a line ends with, and the round-trip time of a ping, may
// differ from program to program; everything else must not.
std::string Masked(const std::string& line) {
    static const std::regex timeOfDay(
        R"(^(.*: (Discovered|Connection lost|Connection established) at ).+$)");
    static const std::regex roundTrip(R"(OK \([0-9]+ ms\))");
    return std::regex_replace(std::regex_replace(line, timeOfDay, "$1<time>"), roundTrip,
                              "OK (n ms)");
}

std::vector<std::string> Masked(const std::vector<std::string>& lines) {
    std::vector<std::string> masked;
    for (const std::string& line : lines)
        masked.push_back(Masked(line));
    return masked;
}

// The second of the day of "... hh:mm:ss" at the end of `text` (a line) or
// after its "T" (an RFC 3339 time); nothing when it holds none.
std::optional<int> SecondOfDay(const std::string& text, bool rfc3339) {
    static const std::regex atEnd(R"(([0-9]{2}):([0-9]{2}):([0-9]{2})$)");
    static const std::regex afterT(R"(T([0-9]{2}):([0-9]{2}):([0-9]{2}))");
    std::smatch m;
    if (!std::regex_search(text, m, rfc3339 ? afterT : atEnd)) return std::nullopt;
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

// Two readings of the clock a moment apart, rounded down to the second.
bool WithinASecond(std::optional<int> a, std::optional<int> b) {
    if (!a || !b) return false;
    const int apart = (*a - *b + 86400) % 86400;
    return apart <= 1 || apart == 86399;
}

// One entry the pane was given, as the event the watch writes for it.
struct PaneEntry {
    std::size_t line = 0;  // its first line
    std::string event;
    std::string address;
    std::string detail;  // wrong-length: the length; other: "port length bytes";
                         // ping: the outcome; hardware-address: the MAC address
    bool vendorPrefix = false;
};

// The pane's lines as the entries they were written as; a line of no known
// entry fails the test. The sweeps' separators are entries of no event.
std::vector<PaneEntry> Entries(const std::vector<std::string>& lines) {
    static const std::string address = R"(([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+))";
    static const std::regex passage(address +
                                    ": (Discovered|Connection lost|Connection "
                                    "established) at .+");
    static const std::regex wrongLength("UDP packet from " + address +
                                        " has wrong length: ([0-9]+) instead of 12!");
    static const std::regex other(address + R"(:([0-9]+) \[((?:[0-9A-F]{2} )*)\])");
    static const std::regex ping("Ping " + address + R"( \.\.\. (.+))");
    static const std::regex mac(address + " >> ([0-9A-F:]{17})(  \\(KX\\.NET\\))?");
    static const std::regex separator("-+");
    static const std::map<std::string, std::string> passageEvents{
        {"Discovered", "discovered"},
        {"Connection lost", "lost"},
        {"Connection established", "back"}};
    std::vector<PaneEntry> entries;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::smatch m;
        PaneEntry entry;
        entry.line = i;
        if (std::regex_match(line, m, passage)) {
            entry.event = passageEvents.at(m[2]);
            entry.address = m[1];
        } else if (std::regex_match(line, m, wrongLength)) {
            entry.event = "wrong-length";
            entry.address = m[1];
            entry.detail = m[2];
        } else if (line == "UDP error! " && i + 3 < lines.size() &&
                   lines[i + 2] == "  Socket Error # 10040" &&
                   lines[i + 3] == "Message too long.") {
            // The listener's error entry: four lines, the sender's address second.
            entry.event = "overlong";
            entry.address = lines[i + 1];
            i += 3;
        } else if (std::regex_match(line, m, other)) {
            std::string bytes = m[3];
            const std::size_t count = bytes.size() / 3;
            if (!bytes.empty()) bytes.pop_back();  // each byte is followed by a space
            entry.event = "other";
            entry.address = m[1];
            entry.detail = std::string(m[2]) + " " + std::to_string(count) + " " + bytes;
        } else if (std::regex_match(line, m, ping)) {
            entry.event = "ping";
            entry.address = m[1];
            entry.detail = m[2];
        } else if (std::regex_match(line, m, mac)) {
            entry.event = "hardware-address";
            entry.address = m[1];
            entry.detail = m[2];
            entry.vendorPrefix = m[3].matched;
        } else if (std::regex_match(line, separator)) {
            continue;
        } else {
            ADD_FAILURE() << "a pane line of no known entry: |" << line << "|";
            continue;
        }
        entries.push_back(entry);
    }
    return entries;
}

// The event the watch wrote for `entry` must be the entry's own: kind,
// address, slot and what the entry says of it. `slots` learns each device's
// slot from its discovery, in order.
void ExpectEventOf(const PaneEntry& entry, const std::string& paneLine, const Json& event,
                   std::map<std::string, int>& slots) {
    SCOPED_TRACE("pane line " + std::to_string(entry.line) + " |" + paneLine + "|, event " +
                 event.dump());
    ASSERT_TRUE(event.is_object());
    ASSERT_EQ(event.value("event", ""), entry.event);
    EXPECT_EQ(event.value("address", ""), entry.address);
    if (entry.event == "discovered") {
        slots.emplace(entry.address, static_cast<int>(slots.size()) + 1);
        EXPECT_TRUE(event.at("serial").is_null()) << "no serial before the MAC sweep";
    }
    if (entry.event == "discovered" || entry.event == "lost" || entry.event == "back" ||
        entry.event == "ping" || entry.event == "hardware-address") {
        ASSERT_TRUE(slots.contains(entry.address)) << "an event of a device never discovered";
        EXPECT_EQ(event.at("slot"), slots.at(entry.address));
    }
    if (entry.event == "discovered" || entry.event == "lost" || entry.event == "back") {
        // The same arrival or refresh, read once for the line and once for the
        // event of another process.
        EXPECT_TRUE(WithinASecond(SecondOfDay(paneLine, false),
                                  SecondOfDay(event.value("time", ""), true)));
    }
    if (entry.event == "wrong-length") {
        EXPECT_EQ(event.at("length"), std::stoi(entry.detail));
    }
    if (entry.event == "other") {
        EXPECT_EQ(std::to_string(event.at("port").get<int>()) + " " +
                      std::to_string(event.at("length").get<int>()) + " " +
                      event.at("bytes").get<std::string>(),
                  entry.detail);
    }
    if (entry.event == "ping") {
        if (entry.detail.starts_with("OK (")) {
            EXPECT_EQ(event.at("status"), "OK");
            EXPECT_GE(event.at("ms").get<int>(), 0);
        } else {
            EXPECT_EQ(event.at("status"), entry.detail);
            EXPECT_TRUE(event.at("ms").is_null());
        }
    }
    if (entry.event == "hardware-address") {
        EXPECT_EQ(event.at("mac"), entry.detail);
        if (entry.vendorPrefix) {
            unsigned high = 0, low = 0;
            ASSERT_EQ(std::sscanf(entry.detail.c_str() + 12, "%2x:%2x", &high, &low), 2);
            EXPECT_EQ(event.at("serial"), high * 256 + low);
        } else {
            EXPECT_TRUE(event.at("serial").is_null());
        }
    }
}

// The watch in a host of the segment, its output in a file of the display's
// folder (removed with it).
class Watch {
public:
    Watch(const SegmentNetwork& network, int host, const std::string& folder, bool json)
        : host_(network.FinderNamespace(host)),
          logPath_(folder + (json ? "/watch.json" : "/watch.txt")),
          process_(Argv(json), {.env = {"LC_ALL=C.UTF-8"}, .netns = host_, .logPath = logPath_}) {}

    Process& process() { return process_; }
    const std::string& Host() const { return host_; }
    std::string Log() const { return FileText(logPath_); }

    std::vector<std::string> Lines() const { return WholeLines(Log()); }

    // Every line as JSON; one that is not an object is kept as null and fails
    // where it is compared.
    std::vector<Json> Events() const {
        std::vector<Json> events;
        for (const std::string& line : Lines()) {
            Json event = Json::parse(line, nullptr, false);
            events.push_back(event.is_object() ? event : Json());
        }
        return events;
    }

private:
    static std::vector<std::string> Argv(bool json) {
        std::vector<std::string> argv{KX_WATCH_PROGRAM, "--log-other", "--ping",
                                      "--mac",          "--settle",    kSettleSeconds};
        if (json) argv.push_back("--json");
        return argv;
    }

    std::string host_;
    std::string logPath_;
    Process process_;
};

bool ListensOnBeaconPort(const SegmentNetwork& network, const std::string& host) {
    const RunResult r = network.InNamespace(host, {"ss", "-Hlun", "sport", "=", ":9021"});
    return r.exitCode == 0 && !r.out.empty();
}

// What the script makes the window's pane show, times masked.
std::vector<std::string> ScriptedPane() {
    const auto device = SegmentNetwork::DeviceAddress;
    const std::string odd = SegmentNetwork::SpareAddress(kOddSender);
    std::vector<std::string> lines;
    for (int k = 1; k <= kDevices; ++k)
        lines.push_back(device(k) + ": Discovered at <time>");
    lines.push_back(device(2) + ": Connection lost at <time>");
    lines.push_back(device(2) + ": Connection established at <time>");
    lines.push_back("UDP packet from " + odd + " has wrong length: 5 instead of 12!");
    lines.insert(lines.end(), {"UDP error! ", odd, "  Socket Error # 10040", "Message too long."});
    lines.push_back(odd + ":" + std::to_string(kOtherPort) + " [0A FF 00 ]");
    lines.push_back(std::string(47, '-'));
    for (int k = 1; k <= kDevices; ++k)
        lines.push_back("Ping " + device(k) + " ... OK (n ms)");
    lines.push_back(std::string(55, '-'));
    lines.push_back(device(1) + " >> 00:16:42:01:02:05  (KX.NET)");
    for (int k = 2; k <= kDevices; ++k)
        lines.push_back(device(k) + " >> 02:00:00:00:00:0" + std::to_string(k));
    return lines;
}

TEST(WatchBesideWindow, WritesTheWindowsPaneLinesAndForEachTheEventThatMadeIt) {
    KX_REQUIRE(FinderDesktop());
    SegmentNetwork network(3, kDevices);
    XDisplay x(kDesktop);
    Watch text(network, kTextHost, x.TempDir(), false);
    Watch json(network, kJsonHost, x.TempDir(), true);
    FinderWindow finder(
        x, {.program = KX_FINDER_PROGRAM, .netns = network.FinderNamespace(kWindowHost)});
    const auto window = finder.WaitForWindow(kCaptionPattern, Millis{10000});
    ASSERT_TRUE(window) << FileText(finder.LogPath());
    for (Watch* watch : {&text, &json})
        ASSERT_TRUE(
            WaitUntil([&] { return ListensOnBeaconPort(network, watch->Host()); }, Millis{5000}))
            << watch->Log();
    // As the watch's --log-other.
    finder.Click(*window, kLogOtherBoxX, kLogOtherBoxY);

    const std::string odd = SegmentNetwork::SpareAddress(kOddSender);
    const auto start = Clock::now();
    const auto at = [&](auto offset) { std::this_thread::sleep_until(start + offset); };
    for (int k = 1; k <= kDevices; ++k) {
        at(kDeviceStarts[k - 1]);
        network.SetBeaconing(k, true);
    }
    at(kSilenceFrom);
    network.SetBeaconing(2, false);
    at(kSilenceTo);
    network.SetBeaconing(2, true);
    at(kWrongLengthAt);
    network.BroadcastFrom(kOddSender, odd, kBeaconPort, kWrongLength);
    at(kOverlongAt);
    network.BroadcastFrom(kOddSender, odd, kBeaconPort,
                          std::vector<std::uint8_t>(kOverlongLength, 0x66));
    at(kOtherAt);
    network.BroadcastFrom(kOddSender, odd, kOtherPort, kOtherBytes);
    at(kPingClickAt);
    finder.Click(*window, kPingX, kPingY);
    at(kMacClickAt);
    finder.Click(*window, kMacX, kMacY);

    // All three are done once each has written the last device's hardware address.
    const std::string lastMac = SegmentNetwork::DeviceAddress(kDevices) + " >> ";
    std::vector<std::string> pane;
    EXPECT_TRUE(WaitUntil(
        [&] {
            pane = finder.ReadLogLines(*window);
            return !pane.empty() && pane.back().starts_with(lastMac);
        },
        Millis{5000}))
        << Dump(pane);
    const auto macEvents = [&] {
        std::size_t n = 0;
        for (const Json& event : json.Events())
            n += event.is_object() && event.value("event", "") == "hardware-address";
        return n;
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto lines = text.Lines();
            return !lines.empty() && lines.back().starts_with(lastMac) && macEvents() == kDevices;
        },
        Millis{5000}))
        << text.Log() << json.Log();
    for (Watch* watch : {&text, &json}) {
        ::kill(watch->process().Pid(), SIGTERM);
        EXPECT_EQ(watch->process().WaitForExit(Millis{5000}), 0) << watch->Log();
    }
    finder.CloseThroughWindowManager(*window);
    EXPECT_EQ(finder.Proc().WaitForExit(Millis{5000}), 0) << FileText(finder.LogPath());

    // The script played out in the window as written.
    EXPECT_EQ(Masked(pane), ScriptedPane()) << Dump(pane);

    // The watch's lines are the pane's, then its summary, then (it ran
    // --mac) the device table with the serial numbers the pane's lines lack.
    std::vector<std::string> lines = text.Lines();
    ASSERT_GT(lines.size(), 1u + kDevices);
    const std::vector<std::string> table(lines.end() - (1 + kDevices), lines.end());
    lines.resize(lines.size() - table.size());
    EXPECT_EQ(
        table[0],
        "address\tserial\thardware address\tstate\tseconds since last heard\tinterface\tname");
    for (int k = 1; k <= kDevices; ++k)
        EXPECT_TRUE(table[k].starts_with(
            SegmentNetwork::DeviceAddress(k) + "\t" +
            (k == 1 ? "517\t00:16:42:01:02:05" : "\t02:00:00:00:00:0" + std::to_string(k)) +
            "\tlive\t"))
            << table[k];
    EXPECT_TRUE(std::regex_match(
        lines.back(), std::regex(R"(\[3/3\] KX\.NET quick finder   Veltrane packets: [0-9]+   )"
                                 R"(non-Veltrane: 1)")))
        << lines.back();
    lines.pop_back();
    EXPECT_EQ(Masked(lines), Masked(pane)) << "watch:\n"
                                           << Dump(lines) << "window:\n"
                                           << Dump(pane);
    for (std::size_t i = 0; i < std::min(lines.size(), pane.size()); ++i) {
        if (IsPassageLine(pane[i])) {
            EXPECT_TRUE(WithinASecond(SecondOfDay(lines[i], false), SecondOfDay(pane[i], false)))
                << "the watch's |" << lines[i] << "| and the window's |" << pane[i] << "|";
        }
    }

    // Each JSON event is that of the pane entry at its place, then the summary.
    std::vector<Json> events = json.Events();
    ASSERT_FALSE(events.empty());
    const Json summary = events.back();
    EXPECT_EQ(summary.value("event", ""), "summary") << summary.dump();
    EXPECT_EQ(summary.value("live", -1), kDevices) << summary.dump();
    EXPECT_EQ(summary.value("known", -1), kDevices) << summary.dump();
    EXPECT_EQ(summary.value("other", -1), 1) << summary.dump();
    events.pop_back();
    const std::vector<PaneEntry> entries = Entries(pane);
    EXPECT_EQ(events.size(), entries.size()) << json.Log();
    std::map<std::string, int> slots;
    for (std::size_t i = 0; i < std::min(events.size(), entries.size()); ++i) {
        ExpectEventOf(entries[i], pane[entries[i].line], events[i], slots);
        // Past an event of the wrong kind every later one is out of place too.
        if (HasFatalFailure()) break;
    }
}

}  // namespace
}  // namespace kx::test
