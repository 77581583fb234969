// The watch's metrics as units: the listening address, the snapshot taken
// from a real finder session fed plain datagrams, its text, the textfile's
// atomic writes and the endpoint scraped over loopback while the loop
// thread publishes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/beacon.h"
#include "core/device_table.h"
#include "core/system_sources.h"
#include "net/datagram_queue.h"
#include "net/socket_errors.h"
#include "net/udp_server.h"
#include "session/finder_session.h"
#include "tests/support/fakes.h"
#include "tests/support/http_get.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "watch/metrics/listen_address.h"
#include "watch/metrics/metrics_endpoint.h"
#include "watch/metrics/metrics_recorder.h"
#include "watch/metrics/metrics_snapshot.h"
#include "watch/metrics/metrics_textfile.h"
#include "watch/metrics/watch_metrics.h"

namespace kx::watch {
namespace {

TEST(MetricsListenAddress, TakesIpv4AndPortsAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:9999", "127.0.0.1", 9999},
        {"10.0.0.5", "10.0.0.5", kDefaultMetricsPort},
        {":8080", "0.0.0.0", 8080},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:+80", nullptr, 0},
        {"127.1:80", nullptr, 0},                 // no short forms
        {"0x7f.0.0.1:80", nullptr, 0},            // no hex
        {"localhost:80", nullptr, 0},             // no names
        {"[::1]:80", nullptr, 0},                 // no IPv6: the web server is built without
        {"127.0.0.1:80,9.9.9.9:80", nullptr, 0},  // one address, no list
        {"127.0.0.1:80s", nullptr, 0},            // no web server suffixes
        {"", nullptr, 0},
        {"8080", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseListenAddress(c.text);
        if (c.address == nullptr) {
            EXPECT_FALSE(parsed) << parsed->Text();
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->address, c.address);
        EXPECT_EQ(parsed->port, c.port);
    }
}

// A session without a network: datagrams are handed to its handler as the
// listener would, the refresh is called by hand at the fake clock's time.
class NullTimer : public OneShotTimer {
public:
    void Arm(std::chrono::milliseconds) override {}
    void Cancel() override {}
};

class SessionFixture : public ::testing::Test {
protected:
    void Beacon(const std::string& address, std::uint8_t first) {
        std::array<std::uint8_t, 12> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(0x10 * i);
        bytes[0] = first;
        Datagram(address, kBeaconPort, bytes);
    }
    void Datagram(const std::string& address, std::uint16_t port,
                  std::span<const std::uint8_t> bytes) {
        TIdSocketHandle binding;
        binding.PeerIP = address;
        binding.PeerPort = port;
        binding.InterfaceIndex = 1;  // loopback, in every namespace
        session.IdUDPServer1UDPRead(bytes, binding);
    }
    void RefreshAt(std::uint32_t tick) {
        clock.now = tick;
        session.RefreshTick();
    }

    Dispatcher dispatcher;
    NullTimer timer;
    test::FakeClock clock;
    test::FakeTimeOfDay timeOfDay;
    test::FakeCheckBox logBeacons{false};
    test::FakeCheckBox logOthers{false};
    FinderSession session{SessionServices{dispatcher, timer, clock, timeOfDay, logBeacons,
                                          logOthers, [] { return ""; }, false}};
};

using MetricsRecorderTest = SessionFixture;

TEST_F(MetricsRecorderTest, SnapshotFollowsTheTableTheRefreshAndTheEventsItCounts) {
    MetricsRecorder recorder(session, clock, "9.9.9", [](unsigned slot) {
        return slot == 2 ? std::string("Hall \"B\"") : std::string();
    });
    session.Subscribe(recorder);
    clock.now = 1000;
    Beacon("10.81.1.2", 1);
    Beacon("10.81.2.2", 2);
    Beacon("10.81.2.2", 3);  // another device at the same address
    const std::uint8_t wrong[13] = {};
    Datagram("10.81.1.3", kBeaconPort, wrong);
    Datagram("10.81.1.3", 5000, wrong);
    session.IdUDPServer1UDPException({"10.81.1.3", 9021, "", 1, 0},
                                     SocketErrorText(kMessageTooLong));
    RefreshAt(1100);

    const timespec before = RealTimeBefore(0);
    MetricsSnapshot s = recorder.Snapshot(7, 4);
    EXPECT_EQ(s.known, 3u);
    EXPECT_EQ(s.live, 3u);
    EXPECT_EQ(s.beacons, 3u);
    EXPECT_EQ(s.otherDatagrams, 1u);
    EXPECT_EQ(s.wrongLength, 1u);
    EXPECT_EQ(s.overlong, 1u);
    EXPECT_EQ(s.kernelDrops, 7u);
    EXPECT_EQ(s.outputLinesDropped, 4u);
    EXPECT_EQ(s.version, "9.9.9");
    ASSERT_EQ(s.devices.size(), 3u);
    const DeviceSample& first = s.devices[0];
    EXPECT_EQ(first.address, "10.81.1.2");
    EXPECT_EQ(first.beaconId, "01102030405060708090A0B0");
    EXPECT_EQ(first.interfaceName, "lo");
    EXPECT_EQ(first.serial, "");
    EXPECT_EQ(first.name, "");
    EXPECT_TRUE(first.up);
    // Heard 100 ms before the snapshot, in wall-clock seconds.
    const double expected = before.tv_sec + before.tv_nsec / 1e9 - 0.1;
    EXPECT_NEAR(first.lastSeenSeconds, expected, 1.0);
    EXPECT_EQ(s.devices[1].name, "Hall \"B\"");
    EXPECT_NE(s.devices[1].beaconId, s.devices[2].beaconId);

    // Device 1 goes on, the others fall silent: down, lost once; the same
    // beacon gives the same last-seen time at every refresh.
    clock.now = 1300;
    Beacon("10.81.1.2", 1);
    RefreshAt(1500);
    s = recorder.Snapshot(std::nullopt, 0);
    EXPECT_EQ(s.live, 1u);
    EXPECT_TRUE(s.devices[0].up);
    EXPECT_FALSE(s.devices[1].up);
    EXPECT_EQ(s.devices[1].lostCount, 1u);
    EXPECT_EQ(s.devices[0].lostCount, 0u);
    EXPECT_FALSE(s.kernelDrops);
    RefreshAt(1650);
    EXPECT_EQ(recorder.Snapshot(std::nullopt, 0).devices[1].lastSeenSeconds,
              s.devices[1].lastSeenSeconds);
}

TEST_F(MetricsRecorderTest, KeepsTheLastAnsweredEchoInSecondsAndForgetsItWhenOneFails) {
    MetricsRecorder recorder(session, clock, "1");
    session.Subscribe(recorder);
    Beacon("10.81.1.2", 1);
    RefreshAt(100);
    FinderEvent echo;
    echo.kind = FinderEventKind::PingResult;
    echo.address = "10.81.1.2";
    echo.replied = true;
    echo.roundTripUs = 1250;
    recorder.Emit(echo);
    auto s = recorder.Snapshot(std::nullopt, 0);
    ASSERT_TRUE(s.devices[0].pingRoundTripSeconds);
    EXPECT_DOUBLE_EQ(*s.devices[0].pingRoundTripSeconds, 0.00125);
    echo.replied = false;
    recorder.Emit(echo);
    EXPECT_FALSE(recorder.Snapshot(std::nullopt, 0).devices[0].pingRoundTripSeconds);
}

// The count behind kxnet_datagrams_dropped_total{reason="receive_buffer"}:
// with the front end's thread held, the queue and then the socket's buffer
// fill and the kernel drops the rest; once everything is taken in, what was
// handled and what the kernel says it dropped add up to what was sent.
TEST(MetricsKernelDrops, AreWhatTheSocketLostOfWhatWasSent) {
    Dispatcher dispatcher;  // not run until the flood is over
    TIdUDPServer server(dispatcher, 16 * (1000 + DatagramQueue::kEntryCost));
    server.DefaultPort = test::FreeUdpPort();
    std::size_t handled = 0;
    server.OnUDPRead = [&handled](TIdUDPServer&, std::span<const std::uint8_t>,
                                  const TIdSocketHandle&) { ++handled; };
    EXPECT_FALSE(server.KernelDrops()) << "inactive";
    server.SetActive(true);
    EXPECT_EQ(server.KernelDrops(), 0u);
    constexpr std::size_t kSent = 2000;
    test::LoopbackSender sender;
    const std::vector<std::uint8_t> payload(1000, 0x5A);
    for (std::size_t i = 0; i < kSent; ++i)
        sender.SendTo(server.DefaultPort, payload);
    // A loaded machine may deliver the last datagrams after their sends
    // returned: the drops are read again until everything is accounted for.
    EXPECT_TRUE(test::ServeUntil(
        dispatcher, [&] { return handled + server.KernelDrops().value_or(0) >= kSent; }));
    const std::uint32_t dropped = server.KernelDrops().value_or(0);
    EXPECT_GT(dropped, 0u) << "the socket's buffer holds far less than 2 MB";
    EXPECT_EQ(handled + dropped, kSent);
    EXPECT_EQ(server.KernelDrops(), dropped);
    server.SetActive(false);
    EXPECT_FALSE(server.KernelDrops());
}

MetricsSnapshot OneDevice() {
    MetricsSnapshot s;
    s.known = 1;
    s.live = 1;
    s.beacons = 5;
    s.version = "1.0.0";
    DeviceSample d;
    d.address = "10.81.1.2";
    d.beaconId = "01";
    d.serial = "517";
    d.hardwareAddress = "00:16:42:01:02:05";
    d.interfaceName = "eth0";
    d.name = "Hall \"B\"\\2\nnorth";
    d.up = true;
    d.lastSeenSeconds = 1798761600.25;
    d.pingRoundTripSeconds = 0.002;
    s.devices.push_back(d);
    return s;
}

TEST(MetricsText, NamesEveryMetricWithItsLabelsAndEscapesTheirValues) {
    const std::string text = ExpositionText(OneDevice());
    const std::string labels =
        R"({address="10.81.1.2",beacon_id="01",hardware_address="00:16:42:01:02:05",)"
        R"(interface="eth0",name="Hall \"B\"\\2\nnorth",serial="517"})";
    const std::vector<std::string> lines = {
        "# TYPE kxnet_device_up gauge",
        "kxnet_device_up" + labels + " 1",
        "kxnet_device_last_seen_timestamp_seconds" + labels + " 1798761600.25",
        "# TYPE kxnet_device_lost_total counter",
        "kxnet_device_lost_total" + labels + " 0",
        "kxnet_ping_rtt_seconds" + labels + " 0.002",
        std::string("kxnet_devices_known 1"),
        std::string("kxnet_devices_live 1"),
        std::string("kxnet_beacons_total 5"),
        std::string("kxnet_other_datagrams_total 0"),
        std::string(R"(kxnet_datagrams_dropped_total{reason="overlong"} 0)"),
        std::string(R"(kxnet_datagrams_dropped_total{reason="wrong_length"} 0)"),
        std::string(R"(kxnet_build_info{version="1.0.0"} 1)")};
    for (const std::string& line : lines)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    // No kernel figure, no such sample; no host label anywhere.
    EXPECT_EQ(text.find("receive_buffer\"}"), std::string::npos);
    EXPECT_EQ(text.find("instance="), std::string::npos);
    EXPECT_EQ(text.find("host="), std::string::npos);
}

std::string TempDir() {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kx-metrics-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(MetricsTextfile, WritesWholeFilesOnlyOnChangeOrAfterFifteenSecondsAndSaysWhyItCant) {
    const std::string dir = TempDir();
    const std::string path = dir + "/kxnet.prom";
    MetricsTextfile file(path);
    const auto t0 = MetricsTextfile::Clock::now();
    EXPECT_TRUE(file.Update("a 1\n", t0));
    EXPECT_EQ(test::FileText(path), "a 1\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the collector runs as another user";
    EXPECT_FALSE(file.Update("a 1\n", t0 + std::chrono::seconds(14)));
    EXPECT_TRUE(file.Update("a 2\n", t0 + std::chrono::seconds(14)));
    EXPECT_TRUE(file.Update("a 2\n", t0 + std::chrono::seconds(29)));
    EXPECT_EQ(test::FileText(path), "a 2\n");
    // Nothing but the file is left in the directory.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kxnet.prom"});

    MetricsTextfile missing(dir + "/no-such-dir/kxnet.prom");
    try {
        missing.Update("a 1\n");
        ADD_FAILURE() << "wrote into a missing directory";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "--metrics-file " + dir + "/no-such-dir/kxnet.prom: No such file or directory");
    }
    std::filesystem::remove_all(dir);
}

using WatchMetricsTest = SessionFixture;

// The endpoint and the file carry the same metrics; a file that can't be
// written is told once per run of failures, and the watch goes on.
TEST_F(WatchMetricsTest, FileAndEndpointTellTheSameAndAFailingFileIsToldOnce) {
    const std::string dir = TempDir();
    const std::string path = dir + "/kxnet.prom";
    WatchMetrics metrics(session, clock, {ListenAddress{"127.0.0.1", 0}, path, {}});
    session.Subscribe(metrics.Events());
    std::vector<std::string> told;
    const auto report = [&told](const std::string& message) { told.push_back(message); };
    Beacon("10.81.1.2", 1);
    RefreshAt(100);
    metrics.Refreshed(3, 0, report);
    const std::string file = test::FileText(path);
    const std::string page =
        test::HttpGet({"127.0.0.1", static_cast<std::uint16_t>(metrics.Port())}, "/metrics").body;
    ASSERT_NE(file.find("kxnet_device_up{address=\"10.81.1.2\""), std::string::npos) << file;
    // The page has the exposer's own metrics first, then ours.
    EXPECT_TRUE(page.ends_with(file)) << page << "\n---\n" << file;

    std::filesystem::remove_all(dir);
    for (int i = 0; i < 3; ++i) {
        RefreshAt(250 + 150 * i);
        metrics.Refreshed(3, 0, report);
    }
    EXPECT_EQ(told,
              std::vector<std::string>{"--metrics-file " + path + ": No such file or directory"});
    std::filesystem::create_directories(dir);
    RefreshAt(800);
    metrics.Refreshed(3, 0, report);
    EXPECT_NE(test::FileText(path).find("kxnet_devices_known 1"), std::string::npos);
    std::filesystem::remove_all(dir);
    clock.now = 900;
    Beacon("10.81.1.2", 1);
    RefreshAt(950);
    metrics.Refreshed(3, 0, report);
    EXPECT_EQ(told.size(), 2u) << "told again after a success";
}

// The loop thread publishes while two clients scrape over loopback: every
// page is whole, and the exposer's threads and the loop share nothing but
// the snapshot (the tree under ThreadSanitizer checks that).
TEST(MetricsEndpoint, ServesTheNewestSnapshotWhilePublishedAndSaysWhyItCantListen) {
    MetricsEndpoint endpoint(ListenAddress{"127.0.0.1", 0});
    const auto port = static_cast<std::uint16_t>(endpoint.Port());
    ASSERT_NE(port, 0);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        MetricsSnapshot s = OneDevice();
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            s.beacons = static_cast<std::uint64_t>(i);
            endpoint.Publish(s);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> scrapers;
    std::atomic<int> whole{0};
    for (int t = 0; t < 2; ++t)
        scrapers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const test::HttpResponse page = test::HttpGet({"127.0.0.1", port}, "/metrics");
                if (page.status == 200 &&
                    page.body.find("kxnet_build_info{") != std::string::npos &&
                    page.body.find("kxnet_beacons_total ") != std::string::npos)
                    ++whole;
            }
        });
    for (auto& s : scrapers)
        s.join();
    stop = true;
    loop.join();
    EXPECT_EQ(whole.load(), 40);
    const test::HttpResponse page = test::HttpGet({"127.0.0.1", port}, "/metrics");
    EXPECT_NE(page.body.find("kxnet_device_up{"), std::string::npos);
    EXPECT_NE(page.headers.find("Content-Type: text/plain"), std::string::npos) << page.headers;

    // The same address again: taken.
    try {
        MetricsEndpoint second(ListenAddress{"127.0.0.1", port});
        ADD_FAILURE() << "listened twice on one port";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "--metrics-listen 127.0.0.1:" + std::to_string(port) +
                                                 ": Address already in use");
    }
}

}  // namespace
}  // namespace kx::watch
