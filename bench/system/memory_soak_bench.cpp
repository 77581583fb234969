// The highest resident memory of the real finder with both logging boxes
// ticked (the reporting build of the program entry, --log-packets), beside
// its own resident memory at rest with the window shown, before any traffic.
// Its probe leaves the pane's text unread (--pane-unwatched): the copy it
// would take of each frame's text is no memory of the window's.
// One sending thread in the finder's network namespace makes the traffic
// through a raw socket:
// - a mixed flood, 20 s: as fast as it can, round after round, a beacon of
//   each of ten devices, datagrams of 1, 100 and 8,192 bytes from port 5000,
//   a wrong-length one from port 9021, and every 8th round an over-long one;
// - a soak, 20 minutes: ten devices beaconing every 100 ms, two of them
//   flapping (silent one second in three), and the mixed flood for the first
//   5 s of every 30 s.
// Resident memory is read every 100 ms from /proc, and the kernel's own peak
// (VmHWM) at the end; the goal is at most 120 MB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "bench/support/measuring_window.h"
#include "bench/support/system_bench.h"
#include "core/beacon.h"
#include "tests/support/process.h"
#include "tests/support/process_usage.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/x_client.h"
#include "tests/support/x_display.h"
#include "tools/beacon_simulator/datagram_sender.h"

namespace kx::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 10;
constexpr std::uint16_t kOtherPort = 5000;
const sim::Ipv4Address kOtherSource{htonl(0x7F000002U)};

struct Setting : SystemBenchSetting {
    std::string finderHost;
} setting;

sim::Ipv4Address DeviceAddress(int device) {  // 0-based: 127.0.0.11 ...
    return sim::Ipv4Address{htonl(0x7F00000BU + static_cast<std::uint32_t>(device))};
}

std::array<std::uint8_t, 12> BeaconOf(int device) {
    return {static_cast<std::uint8_t>(device + 1), 0, 0, 0, 'K', 'X', 'S', 'O', 'A', 'K', '!', '!'};
}

std::vector<std::uint8_t> Payload(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
    return bytes;
}

// The traffic of one run, sent from the calling thread.
class Traffic {
public:
    Traffic() {
        test::RunInside(setting.finderHost, [&] {
            sender_ = sim::MakeRawSender(sim::Ipv4Address{htonl(INADDR_LOOPBACK)}, kBeaconPort);
            for (int d = 0; d < kDevices; ++d)
                sender_->Prepare(DeviceAddress(d), kBeaconPort);
            sender_->Prepare(kOtherSource, kOtherPort);
            sender_->Prepare(kOtherSource, kBeaconPort);
        });
    }

    // One round of the mixed flood.
    void FloodRound() {
        Beacons(false);
        for (const auto* payload : {&tiny_, &hundred_, &longest_})
            Count(sender_->Send(kOtherSource, kOtherPort, *payload));
        Count(sender_->Send(kOtherSource, kBeaconPort, wrongLength_));
        if (++rounds_ % 8 == 0) Count(sender_->Send(kOtherSource, kBeaconPort, overlong_));
    }

    // A beacon of each device, but of the flapping two while `quiet`.
    void Beacons(bool quiet) {
        for (int d = quiet ? 2 : 0; d < kDevices; ++d)
            Count(sender_->Send(DeviceAddress(d), kBeaconPort, BeaconOf(d)));
    }

    std::uint64_t Sent() const { return sent_; }

private:
    void Count(bool left) { sent_ += left ? 1 : 0; }

    std::unique_ptr<sim::DatagramSender> sender_;
    const std::vector<std::uint8_t> tiny_ = Payload(1);
    const std::vector<std::uint8_t> hundred_ = Payload(100);
    const std::vector<std::uint8_t> longest_ = Payload(8192);
    const std::vector<std::uint8_t> wrongLength_ = Payload(13);
    const std::vector<std::uint8_t> overlong_ = Payload(8193);
    std::uint64_t rounds_ = 0;
    std::uint64_t sent_ = 0;
};

// Runs the finder for `length` under traffic of which every `period` the
// first `flood` is the mixed flood and the rest steady beacons with two
// devices flapping; reports its resident memory.
void MeasureResidentMemory(benchmark::State& state, Clock::duration length, Clock::duration period,
                           Clock::duration flood) {
    for (auto _ : state) {
        const std::string report = setting.display->TempDir() + "/soak-report.txt";
        test::Process finder(
            {KX_REPORTING_FINDER, "--report", report, "--log-packets", "--pane-unwatched"},
            {.env = {"DISPLAY=" + setting.display->Name(), "QT_QPA_PLATFORM=xcb",
                     "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="},
             .netns = setting.finderHost});
        const std::uint32_t window =
            setting.xClient->WaitForMappedWindowOf(finder.Pid(), Clock::now() + 10s);
        if (window == 0) {
            state.SkipWithError("the finder did not show its window");
            return;
        }
        std::this_thread::sleep_for(1s);
        const long atRest = test::ResidentKilobytes(finder.Pid());

        std::atomic<bool> stop{false}, failed{false};
        std::atomic<std::uint64_t> sent{0};
        const auto start = Clock::now();
        std::thread sending([&] {
            try {
                Traffic traffic;
                auto nextBeacons = start;
                while (!stop) {
                    const auto since = Clock::now() - start;
                    if (since % period < flood) {
                        traffic.FloodRound();
                        continue;
                    }
                    traffic.Beacons(since % 3s < 1s);
                    nextBeacons = std::max(nextBeacons + 100ms, Clock::now());
                    std::this_thread::sleep_until(nextBeacons);
                }
                sent = traffic.Sent();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "memory_soak_bench: %s\n", error.what());
                failed = true;
            }
        });
        long highest = atRest;
        while (Clock::now() < start + length && finder.Running()) {
            std::this_thread::sleep_for(100ms);
            highest = std::max(highest, test::ResidentKilobytes(finder.Pid()));
        }
        stop = true;
        sending.join();
        const long peak = test::PeakResidentKilobytes(finder.Pid());
        setting.xClient->RequestClose(window);
        if (failed || finder.WaitForExit(5000ms) != 0) {
            state.SkipWithError("the traffic could not be sent or the finder did not end with 0");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["rest_rss_MB"] = atRest / 1024.0;
        state.counters["highest_rss_MB"] = highest / 1024.0;  // goal <= 120
        state.counters["peak_hwm_MB"] = peak / 1024.0;        // goal <= 120
        state.counters["sent_per_s"] = static_cast<double>(sent.load()) / seconds;
        state.SetIterationTime(seconds);
    }
}

void BM_MixedFloodBothBoxesTicked(benchmark::State& state) {
    const auto length = MeasuringWindow<Clock::duration>(20s, 1s);
    MeasureResidentMemory(state, length, length + 1s, length + 1s);
}

void BM_SoakFlappingDevicesAndFloods(benchmark::State& state) {
    const auto length = MeasuringWindow<Clock::duration>(20min, 4s);
    MeasureResidentMemory(state, length, MeasuringWindow<Clock::duration>(30s, 2s),
                          MeasuringWindow<Clock::duration>(5s, 1s));
}

BENCHMARK(BM_MixedFloodBothBoxesTicked)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SoakFlappingDevicesAndFloods)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
    using kx::bench::setting;
    return kx::bench::SystemBenchMain(argc, argv, setting, "soak", [] {
        setting.finderHost = setting.network->AddHost("finder");
    });
}
