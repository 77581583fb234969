// kxnet-finder-watch's metrics as Prometheus and node_exporter read them: the
// real servers (Debian's prometheus and prometheus-node-exporter), started
// here inside the finder's namespace of a device network, scrape the real
// watch; promtool judges what it serves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "net/owned_fd.h"
#include "tests/support/device_network.h"
#include "tests/support/http_get.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"

namespace kx::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kWatchPort = 10020;

// A directory of the test's own, removed at the end.
class TempDir {
public:
    explicit TempDir(const std::string& what)
        : path_((std::filesystem::temp_directory_path() /
                 ("kx-metrics-" + what + "-" + std::to_string(::getpid())))
                    .string()) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::unique_ptr<Process> StartWatch(const DeviceNetwork& network, std::vector<std::string> options,
                                    const std::string& log) {
    options.insert(options.begin(), KX_WATCH_PROGRAM);
    return std::make_unique<Process>(
        options, ProcessOptions{.netns = network.FinderNamespace(), .logPath = log});
}

// A page of `port` on the finder's loopback once it answers 200, within 10 s.
std::optional<std::string> PageOnceServed(const DeviceNetwork& network, std::uint16_t port,
                                          const std::string& path) {
    std::optional<std::string> page;
    WaitUntil(
        [&] {
            try {
                const HttpResponse r =
                    HttpGet({"127.0.0.1", port, network.FinderNamespace()}, path);
                if (r.status == 200) page = r.body;
            } catch (const std::runtime_error&) {
                // Not listening yet.
            }
            return page.has_value();
        },
        Millis{10000});
    return page;
}

// kxnet_device_up of `address` as Prometheus's query API has it now: "1",
// "0", or empty when it has no sample.
std::string DeviceUpInPrometheus(const DeviceNetwork& network, const std::string& address) {
    const std::string query = "kxnet_device_up{address=\"" + address + "\"}";
    const HttpResponse r = HttpGet({"127.0.0.1", 9090, network.FinderNamespace()},
                                   "/api/v1/query?query=" + UrlEncoded(query));
    const Json answer = Json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return {};
    const Json& result = answer["data"]["result"];
    if (!result.is_array() || result.size() != 1) return {};
    return result[0]["value"][1].get<std::string>();
}

// Polls until `address`'s kxnet_device_up reads `wanted`; how long it took.
std::optional<Millis> TimeUntilUp(const DeviceNetwork& network, const std::string& address,
                                  const std::string& wanted, Millis limit) {
    const auto from = Clock::now();
    if (!WaitUntil([&] { return DeviceUpInPrometheus(network, address) == wanted; }, limit))
        return std::nullopt;
    return std::chrono::duration_cast<Millis>(Clock::now() - from);
}

TEST(WatchMetrics, PrometheusSeesADeviceGoDownWithinTwoSecondsOfItsLastBeaconAndBack) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"prometheus"}));
    DeviceNetwork network(2);
    network.SetBeaconing(1, true);
    network.SetBeaconing(2, true);
    TempDir dir("prometheus");
    const auto watch = StartWatch(
        network, {"--json", "--metrics-listen", "127.0.0.1:" + std::to_string(kWatchPort)},
        dir.Path() + "/watch.log");
    std::ofstream(dir.Path() + "/prometheus.yml") << R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: kxnet-finder-watch
    static_configs:
      - targets: ['127.0.0.1:10020']
)";
    Process prometheus(
        {"prometheus", "--config.file=" + dir.Path() + "/prometheus.yml",
         "--storage.tsdb.path=" + dir.Path() + "/data", "--web.listen-address=127.0.0.1:9090"},
        {.netns = network.FinderNamespace(), .logPath = dir.Path() + "/p.log"});
    ASSERT_TRUE(PageOnceServed(network, 9090, "/-/ready")) << FileText(dir.Path() + "/p.log");
    const std::string device = DeviceNetwork::DeviceAddress(1);
    ASSERT_TRUE(TimeUntilUp(network, device, "1", Millis{15000}))
        << FileText(dir.Path() + "/watch.log") << FileText(dir.Path() + "/p.log");

    // The last beacon went out at most one beacon period (100 ms) before the
    // switch: 1.9 s from here is 2 s from it at most.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        network.SetBeaconing(1, false);
        const auto down = TimeUntilUp(network, device, "0", Millis{5000});
        ASSERT_TRUE(down) << "never 0";
        EXPECT_LE(down->count(), 1900);
        RecordProperty("down_ms_round_" + std::to_string(round + 1),
                       static_cast<int>(down->count()));
        EXPECT_EQ(DeviceUpInPrometheus(network, DeviceNetwork::DeviceAddress(2)), "1");
        network.SetBeaconing(1, true);
        const auto back = TimeUntilUp(network, device, "1", Millis{5000});
        ASSERT_TRUE(back) << "never back";
        EXPECT_LE(back->count(), 2000);
    }
    const HttpResponse lost = HttpGet(
        {"127.0.0.1", 9090, network.FinderNamespace()},
        "/api/v1/query?query=" + UrlEncoded("kxnet_device_lost_total{address=\"" + device + "\"}"));
    EXPECT_NE(lost.body.find("\"2\"]"), std::string::npos) << lost.body;
}

// promtool check metrics on a page: its exit code and what it said.
RunResult PromtoolCheck(const std::string& page) {
    Process promtool({"promtool", "check", "metrics"}, {.capture = true, .stdinPipe = true});
    promtool.WriteStdin(page);
    return promtool.Finish(Millis{10000});
}

TEST(WatchMetrics, NodeExporterReadsTheTextfileAndPromtoolAcceptsWhatTheWatchServes) {
    KX_REQUIRE(NetworkNamespaces());
    KX_REQUIRE(Tools({"prometheus-node-exporter", "promtool"}));
    DeviceNetwork network(2);
    network.SetBeaconing(1, true);
    network.SetBeaconing(2, true);
    TempDir dir("node");
    const std::string textfile = dir.Path() + "/kxnet.prom";
    std::ofstream(dir.Path() + "/names") << DeviceNetwork::DeviceAddress(1) << " Hall B\n";
    const auto watch = StartWatch(network,
                                  {"--json", "--names", dir.Path() + "/names", "--metrics-file",
                                   textfile, "--metrics-listen", ":" + std::to_string(kWatchPort)},
                                  dir.Path() + "/watch.log");
    Process exporter(
        {"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
         "--collector.textfile.directory=" + dir.Path(), "--web.listen-address=127.0.0.1:9100"},
        {.netns = network.FinderNamespace(), .logPath = dir.Path() + "/n.log"});
    const std::string device = DeviceNetwork::DeviceAddress(1);
    const std::string upLine =
        "kxnet_device_up{address=\"" + device + "\",beacon_id=\"01102030405060708090A0B0\"";
    std::string page;
    EXPECT_TRUE(WaitUntil(
        [&] {
            if (const auto p = PageOnceServed(network, 9100, "/metrics")) page = *p;
            return page.find(upLine) != std::string::npos &&
                   page.find("kxnet_devices_live 2") != std::string::npos;
        },
        Millis{10000}))
        << page << FileText(dir.Path() + "/n.log") << FileText(dir.Path() + "/watch.log");
    EXPECT_NE(page.find("node_textfile_scrape_error 0"), std::string::npos) << page;
    // Every address: scraped from a device's host, as a Prometheus server
    // elsewhere on the segment would.
    const std::string served =
        HttpGet({DeviceNetwork::FinderAddress(1), kWatchPort, network.DeviceNamespace(1)},
                "/metrics")
            .body;
    ASSERT_NE(served.find(upLine), std::string::npos) << served;
    // Heard on its link, named from --names.
    EXPECT_TRUE(std::regex_search(
        served,
        std::regex(R"(kxnet_device_up\{address="10\.81\.1\.2",beacon_id="[0-9A-F]{24}",)"
                   R"(hardware_address="",interface="[^"]+",name="Hall B",serial=""\} 1\n)")))
        << served;
    const RunResult check = PromtoolCheck(served);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err << served;
    EXPECT_EQ(check.out + check.err, "");
    // Only the finished file is ever there for the collector to read.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("kxnet.prom.tmp"));

    // The endpoint's threads do not hold up the end of a signal.
    const auto signalled = Clock::now();
    ::kill(watch->Pid(), SIGTERM);
    EXPECT_EQ(watch->WaitForExit(Millis{5000}), 0);
    EXPECT_LT(Clock::now() - signalled, Millis{1000});
}

TEST(WatchMetrics, WhatCanNotBeServedOrWrittenEndsTheStartWithItsReason) {
    KX_REQUIRE(NetworkNamespaces());
    DeviceNetwork network(0);
    const auto run = [&](const std::vector<std::string>& options) {
        std::vector<std::string> argv = options;
        argv.insert(argv.begin(), KX_WATCH_PROGRAM);
        return RunToEnd(argv, {.netns = network.FinderNamespace(), .capture = true}, Millis{5000});
    };
    // Someone else already listens on the port.
    OwnedFd holder;
    RunInside(network.FinderNamespace(), [&holder] {
        holder.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kWatchPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(holder.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) < 0 ||
            ::listen(holder.get(), 1) < 0)
            holder.reset();
    });
    ASSERT_TRUE(holder.valid());
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {{"--metrics-listen", "127.0.0.1:10020", "--seconds", "1"},
         1,
         "kxnet-finder-watch: --metrics-listen 127.0.0.1:10020: Address already in use\n"},
        {{"--metrics-file", "/nonexistent-kx/kxnet.prom", "--seconds", "1"},
         1,
         "kxnet-finder-watch: --metrics-file /nonexistent-kx/kxnet.prom: No such file or "
         "directory\n"},
        {{"--metrics-listen", "my-host:80"},
         2,
         "kxnet-finder-watch: --metrics-listen wants ADDRESS:PORT, an IPv4 address (none for "
         "every address) and a port from 1 to 65535, not 'my-host:80'\nTry 'kxnet-finder-watch "
         "--help' for more information.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CommandText(c.options));
        const RunResult r = run(c.options);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace kx::test
