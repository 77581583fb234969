// Whole-program figures of the finder, each beside a reference measured in
// the same run, on a private X display and in network namespaces of the run's
// own (needs root for raw sockets and namespaces):
// - beacon -> green lamp and last beacon -> red lamp, with ten devices, next
//   to the refresh period the window actually kept;
// - sustained beacons per second through listener, hand-off, intake and a
//   running refresh, next to the bare synchronous two-thread round trip;
// - CPU share and resident memory of the finder with ten devices beaconing
//   every 100 ms for 30 s, and the time from start to the window shown, next
//   to a trivial Qt window started the same way;
// - CPU share of the finder with ten devices on hosts of their own, each
//   beaconing every 100 ms, with both logging boxes ticked or not, next to
//   the trivial window and to a bare window that takes in each datagram
//   itself, under the same traffic;
// - resident memory with long lines logged for a minute, and after clear;
// - the answer to a megabyte pasted without a line break into the log pane;
// - the share of a pure beacon flood that the finder counts, of what the
//   kernel accepted for its socket.
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bare_round_trip.h"
#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "bench/support/measuring_window.h"
#include "bench/support/system_bench.h"
#include "core/beacon.h"
#include "core/text_format.h"
#include "tests/support/finder_layout.h"
#include "tests/support/finder_report.h"
#include "tests/support/process.h"
#include "tests/support/process_usage.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/x_client.h"
#include "tests/support/x_display.h"
#include "tools/beacon_simulator/datagram_sender.h"
#include "ui/window/KXNet_sniffer_main.h"

namespace kx::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Process;
using test::RunInside;

constexpr int kDevices = 10;

struct Setting : SystemBenchSetting {
    std::string finderHost;  // the in-process finder's
    QApplication* app = nullptr;
} setting;

sim::Ipv4Address DeviceAddress(int device)  // 0-based: 127.0.0.11 ...
{
    return sim::Ipv4Address{htonl(0x7F00000BU + static_cast<std::uint32_t>(device))};
}

std::array<std::uint8_t, 12> BeaconOf(int device) {
    std::array<std::uint8_t, 12> bytes{
        static_cast<std::uint8_t>(device + 1), 0, 0, 0, 'K', 'X', 'B', 'E', 'N', 'C', 'H', '!'};
    return bytes;
}

// A raw sender in the calling thread's namespace, ready for every device.
std::unique_ptr<sim::DatagramSender> TenDeviceSender() {
    auto sender = sim::MakeRawSender(sim::Ipv4Address{htonl(INADDR_LOOPBACK)}, kBeaconPort);
    for (int d = 0; d < kDevices; ++d)
        sender->Prepare(DeviceAddress(d), kBeaconPort);
    return sender;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Runs the window thread's event loop for `length`.
void RunEvents(Clock::duration length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// The finder's window in this process, in the run's namespace, shown.
class InProcessFinder {
public:
    InProcessFinder() {
        form_ = std::make_unique<TForm1>(application_);
        form_->show();
        RunEvents(300ms);
    }
    ~InProcessFinder() {
        form_->close();
        form_.reset();
        RunEvents(50ms);
    }
    TForm1& form() { return *form_; }

private:
    TApplication application_;
    std::unique_ptr<TForm1> form_;
};

// When each lamp was painted in a new colour, and when each refresh ended.
class LampWatcher : public QObject {
public:
    struct Paint {
        Clock::time_point at;
        QColor colour;
    };
    explicit LampWatcher(TForm1& form) : form_(form) {
        for (auto* lamp : form_.Controls().sh)
            lamp->installEventFilter(this);
        form_.SetRefreshObserver([this] { refreshes.push_back(Clock::now()); });
    }
    std::array<std::vector<Paint>, kSlotCount> paints;
    std::vector<Clock::time_point> refreshes;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            for (unsigned i = 0; i < kSlotCount; ++i) {
                if (watched != form_.Controls().sh[i]) continue;
                const QColor colour = form_.Controls().sh[i]->BrushColor();
                if (paints[i].empty() || paints[i].back().colour != colour)
                    paints[i].push_back({Clock::now(), colour});
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    TForm1& form_;
};

void BM_BeaconToLamp(benchmark::State& state) {
    constexpr auto kOn = 1000ms;      // beaconing every 100 ms ...
    constexpr auto kOff = 700ms;      // ... then silent, long enough to turn red
    constexpr auto kStagger = 170ms;  // devices take turns
    // Long enough for every device to go silent and come back once.
    const auto kLength = MeasuringWindow(24s, 5s);
    for (auto _ : state) {
        std::optional<InProcessFinder> finder;
        std::unique_ptr<sim::DatagramSender> sender;
        RunInside(setting.finderHost, [&] {
            finder.emplace();
            sender = TenDeviceSender();
        });
        LampWatcher watcher(finder->form());

        std::mutex mutex;
        std::array<std::vector<Clock::time_point>, kDevices> resumed;  // first beacon after silence
        std::array<std::vector<Clock::time_point>, kDevices>
            silenced;  // last beacon before silence
        std::atomic<bool> failed{false};
        const auto start = Clock::now();
        std::thread beacons([&] {
            try {
                const auto cycle = kOn + kOff;
                auto tick = start;
                std::array<bool, kDevices> wasOn{};
                std::array<Clock::time_point, kDevices> lastSent{};
                while (tick < start + kLength) {
                    std::this_thread::sleep_until(tick);
                    for (int d = 0; d < kDevices; ++d) {
                        const auto into = tick - start - d * kStagger;
                        const bool on = into >= Clock::duration::zero() && (into % cycle) < kOn;
                        if (on && into % 100ms == Clock::duration::zero()) {
                            const auto beacon = BeaconOf(d);
                            const auto sentAt = Clock::now();
                            if (sender->Send(DeviceAddress(d), kBeaconPort, beacon)) {
                                std::lock_guard lock(mutex);
                                if (!wasOn[d] && into >= cycle)  // not the discovery
                                    resumed[d].push_back(sentAt);
                                lastSent[d] = sentAt;
                            }
                        } else if (!on && wasOn[d]) {
                            std::lock_guard lock(mutex);
                            silenced[d].push_back(lastSent[d]);
                        }
                        wasOn[d] = on;
                    }
                    tick += 10ms;  // each device sends on every tenth tick of its own phase
                }
            } catch (const std::exception&) {
                failed = true;
            }
        });
        RunEvents(kLength + 1s);
        beacons.join();
        if (failed) {
            state.SkipWithError("sending beacons failed");
            return;
        }

        std::vector<double> green, red;
        for (int d = 0; d < kDevices; ++d) {
            // The device's slot: the table knows which address took which.
            int slot = -1;
            for (unsigned k = 1; k <= finder->form().Session().Table().DeviceCount; ++k)
                if (finder->form().Session().Table().Devices[k].IP ==
                    "127.0.0." + std::to_string(11 + d))
                    slot = static_cast<int>(k) - 1;
            if (slot < 0) continue;
            const auto& paints = watcher.paints[static_cast<unsigned>(slot)];
            auto firstAfter = [&](Clock::time_point at,
                                  const QColor& colour) -> std::optional<double> {
                for (const auto& paint : paints)
                    if (paint.at >= at && paint.colour == colour) return Ms(paint.at - at);
                return std::nullopt;
            };
            for (const auto at : resumed[d])
                if (auto latency = firstAfter(at, QColor(0, 255, 0))) green.push_back(*latency);
            for (const auto at : silenced[d])
                if (auto latency = firstAfter(at, QColor(255, 0, 0))) red.push_back(*latency);
        }
        std::vector<double> periods;
        for (std::size_t i = 1; i < watcher.refreshes.size(); ++i)
            periods.push_back(Ms(watcher.refreshes[i] - watcher.refreshes[i - 1]));
        const double period = Percentile(periods, 0.5);
        const double greenP50 = Percentile(green, 0.5), greenP99 = Percentile(green, 0.99);
        const double redP50 = Percentile(red, 0.5), redP99 = Percentile(red, 0.99);
        state.counters["period_ms"] = period;
        state.counters["green_samples"] = static_cast<double>(green.size());
        state.counters["green_p50_ms"] = greenP50;
        state.counters["green_p99_ms"] = greenP99;
        // Goal: p99 within one refresh period + 10 ms; red within 300 ms + one period.
        state.counters["green_p99_per_goal"] = greenP99 / (period + 10);
        state.counters["red_samples"] = static_cast<double>(red.size());
        state.counters["red_p50_ms"] = redP50;
        state.counters["red_p99_ms"] = redP99;
        state.counters["red_p99_per_goal"] = redP99 / (300 + period);
        state.SetIterationTime(std::chrono::duration<double>(kLength).count());
    }
}

void BM_SustainedBeaconThroughput(benchmark::State& state) {
    const auto kWarmUp = MeasuringWindow(1s, 200ms);
    const auto kLength = MeasuringWindow(10s, 1s);
    for (auto _ : state) {
        const double bare = BareRoundTripsPerSecond(QuickRun() ? 20'000 : 200'000);
        std::optional<InProcessFinder> finder;
        std::unique_ptr<sim::DatagramSender> sender;
        RunInside(setting.finderHost, [&] {
            finder.emplace();
            sender = TenDeviceSender();
        });
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0}, refused{0};
        std::thread flood([&] {
            try {
                for (int round = 0; !stop.load(std::memory_order_relaxed) && round < 100'000'000;
                     ++round) {
                    const int d = round % kDevices;
                    (sender->Send(DeviceAddress(d), kBeaconPort, BeaconOf(d)) ? sent : refused)++;
                }
            } catch (const std::exception&) {
                refused = ~0ULL;
            }
        });
        RunEvents(kWarmUp);
        const std::uint32_t first = finder->form().Session().Table().VendorPackets;
        const auto from = Clock::now();
        RunEvents(kLength);
        const std::uint32_t last = finder->form().Session().Table().VendorPackets;
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        stop = true;
        flood.join();
        const double whole = (last - first) / seconds;
        state.counters["whole_program_per_s"] = whole;
        state.counters["bare_round_trip_per_s"] = bare;
        state.counters["ratio"] = whole / bare;  // goal >= 0.8
        state.counters["sent_per_s"] = static_cast<double>(sent.load()) / (seconds + 1);
        state.counters["devices"] = finder->form().Session().Table().DeviceCount;
        state.SetIterationTime(seconds);
    }
}

struct Program {
    const char* name;
    const char* path;
};
constexpr Program kFinder{"finder", KX_FINDER};
constexpr Program kReference{"trivial", KX_TRIVIAL_WINDOW};

// Starts a program in the namespace `host` and waits for its window; the
// time from the start to the window shown is returned through `shownAfter`.
std::unique_ptr<Process> StartShown(const Program& program, const std::string& host,
                                    Clock::duration& shownAfter, std::uint32_t& window) {
    auto process = std::make_unique<Process>(
        std::vector<std::string>{program.path},
        test::ProcessOptions{.env = setting.DisplayEnvironment(), .netns = host});
    window = setting.xClient->WaitForMappedWindowOf(process->Pid(), Clock::now() + 10s);
    shownAfter = Clock::now() - process->Started();
    return process;
}

bool CloseShown(Process& process, std::uint32_t window) {
    setting.xClient->RequestClose(window);
    return process.WaitForExit(5000ms) == 0;
}

void BM_StartToWindowShown(benchmark::State& state) {
    constexpr int kRounds = 7;
    for (auto _ : state) {
        const std::string host = setting.network->AddHost("start");
        std::vector<double> finderMs, referenceMs;
        for (int round = 0; round < kRounds; ++round) {
            for (const Program* program : {&kFinder, &kReference}) {
                Clock::duration shownAfter{};
                std::uint32_t window = 0;
                auto process = StartShown(*program, host, shownAfter, window);
                if (window == 0 || !CloseShown(*process, window)) {
                    state.SkipWithError(
                        (std::string(program->name) + " did not show or close").c_str());
                    return;
                }
                (program == &kFinder ? finderMs : referenceMs).push_back(Ms(shownAfter));
            }
        }
        const double finder = Percentile(finderMs, 0.5), reference = Percentile(referenceMs, 0.5);
        state.counters["finder_ms"] = finder;  // goal <= 300
        state.counters["trivial_ms"] = reference;
        state.counters["ratio"] = finder / reference;
        state.counters["finder_max_ms"] = *std::max_element(finderMs.begin(), finderMs.end());
        state.SetIterationTime(finder / 1000);
    }
}

// "log other packets" ticked and 8192-byte datagrams from port 5000 at
// 250 a second, each a 24,578-character line: the resident memory of the
// process (this benchmark with the finder's window in it) throughout, and
// after clear; then, still under that traffic, the time from a new device's
// first beacon to its lamp shown green, beside one refresh period + 50 ms.
void BM_LongOtherLinesLogged(benchmark::State& state) {
    const auto kLength = MeasuringWindow(60s, 1s);
    constexpr auto kGap = 4ms;  // 250 a second
    const sim::Ipv4Address kOtherSource{htonl(0x7F000002U)};
    constexpr std::uint16_t kOtherPort = 5000;
    for (auto _ : state) {
        const long before = test::ResidentKilobytes(::getpid());
        std::optional<InProcessFinder> finder;
        // The long lines' thread and the new device's beacon each have a
        // sender of their own: a sender builds its packet in a buffer of its own.
        std::unique_ptr<sim::DatagramSender> sender, beaconSender;
        RunInside(setting.finderHost, [&] {
            finder.emplace();
            sender = TenDeviceSender();
            sender->Prepare(kOtherSource, kOtherPort);
            beaconSender = TenDeviceSender();
        });
        TForm1& form = finder->form();
        form.Controls().cbLogOtherPackets->setChecked(true);
        std::atomic<bool> stop{false}, failed{false};
        std::thread traffic([&] {
            std::vector<std::uint8_t> payload(8192);
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<std::uint8_t>(i * 13);
            auto next = Clock::now();
            for (int sent = 0; !stop && sent < 1'000'000; ++sent) {
                if (!sender->Send(kOtherSource, kOtherPort, payload)) failed = true;
                next += kGap;
                std::this_thread::sleep_until(next);
            }
        });
        long highest = 0;
        const auto until = Clock::now() + kLength;
        while (Clock::now() < until) {
            RunEvents(100ms);
            highest = std::max(highest, test::ResidentKilobytes(::getpid()));
        }
        // A new device while the long lines keep coming.
        const auto beaconAt = Clock::now();
        beaconSender->Send(DeviceAddress(0), kBeaconPort, BeaconOf(0));
        std::optional<double> shownAfter;
        while (!shownAfter && Clock::now() < beaconAt + 2s) {
            RunEvents(1ms);
            if (form.Session().Table().DeviceCount > 0 &&
                form.Controls().sh[0]->BrushColor() == QColor(0, 255, 0))
                shownAfter = Ms(Clock::now() - beaconAt);
        }
        const int paneLines = form.Controls().Memo1->document()->blockCount();
        stop = true;
        traffic.join();
        form.Controls().Button1->click();
        RunEvents(1s);
        const long afterClear = test::ResidentKilobytes(::getpid());
        if (failed) state.SkipWithError("sending failed");
        state.counters["rss_before_MB"] = before / 1024.0;
        state.counters["rss_highest_MB"] = highest / 1024.0;         // goal <= 120
        state.counters["rss_after_clear_MB"] = afterClear / 1024.0;  // goal < 60
        state.counters["pane_lines"] = paneLines;
        state.counters["new_device_shown_ms"] = shownAfter ? *shownAfter : -1;
        state.counters["refresh_plus_50_ms"] = kRefreshIntervalMs + 50;
        state.SetIterationTime(std::chrono::duration<double>(kLength).count());
    }
}

// How long the window takes to answer a paste of 1,000,000 characters
// without a line break into its log pane, painted; beside the same paste
// into a plain QPlainTextEdit of the pane's size, with a line break every 64
// characters (text any pane lays out cheaply).
double PasteAndPaintMs(QPlainTextEdit& pane, const QString& text) {
    QApplication::clipboard()->setText(text);
    pane.setFocus();
    pane.moveCursor(QTextCursor::End);
    const auto from = Clock::now();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
    QApplication::sendEvent(&pane, &press);
    pane.repaint();
    return Ms(Clock::now() - from);
}

void BM_PasteOneMegabyte(benchmark::State& state) {
    for (auto _ : state) {
        std::optional<InProcessFinder> finder;
        RunInside(setting.finderHost, [&] { finder.emplace(); });
        TMemo& memo = *finder->form().Controls().Memo1;
        const double pasted = PasteAndPaintMs(memo, QString(1'000'000, QLatin1Char('x')));
        const int lines = memo.document()->blockCount();

        QPlainTextEdit plain;
        plain.resize(memo.size());
        plain.setFont(memo.font());
        plain.show();
        RunEvents(100ms);
        QString broken;
        for (int i = 0; i < 1'000'000 / 64; ++i)
            broken += QString(63, QLatin1Char('x')) + QLatin1Char('\n');
        const double reference = PasteAndPaintMs(plain, broken);
        state.counters["paste_ms"] = pasted;  // goal <= 200
        state.counters["pane_lines"] = lines;
        state.counters["plain_pane_broken_text_ms"] = reference;
        state.SetIterationTime(pasted / 1000);
    }
}

// A pure beacon flood: the simulator, in the finder's own namespace, sends
// the beacons of three devices as fast as it can for 10 s to the real
// program (the reporting finder, logging off). The figure is the share of
// the datagrams the kernel accepted for the finder's socket (delivered to it
// or dropped at its full buffer) that the finder counted as beacons; beside
// it the simulator's rate. Every datagram delivered must have been counted.
void BM_PureBeaconFloodFromOneHost(benchmark::State& state) {
    for (auto _ : state) {
        // In the display's own folder, which goes with it.
        const std::string stem = setting.display->TempDir() + "/flood";
        const std::string reportPath = stem + ".report", logPath = stem + "-finder.log",
                          simulatorLog = stem + "-simulator.log";
        const std::string host = setting.network->AddHost("flood");
        Process finder({KX_REPORTING_FINDER, "--report", reportPath},
                       {.env = setting.DisplayEnvironment(), .netns = host, .logPath = logPath});
        const std::uint32_t window =
            setting.xClient->WaitForMappedWindowOf(finder.Pid(), Clock::now() + 10s);
        if (window == 0) {
            state.SkipWithError(("the finder did not show: " + test::FileText(logPath)).c_str());
            return;
        }
        std::this_thread::sleep_for(300ms);
        const std::string flood = std::to_string(MeasuringWindow(10s, 1s).count()) + "s";
        Process simulator({KX_BEACON_SIMULATOR, "--devices", "3", "--flood", flood, "--flood-kinds",
                           "beacons", "--duration", flood, "--no-keys"},
                          {.netns = host, .logPath = simulatorLog});
        const auto simulatorExit = simulator.WaitForExit(20s);
        const double floodSeconds =
            std::chrono::duration<double>(Clock::now() - simulator.Started()).count();
        setting.xClient->RequestClose(window);
        const auto finderExit = finder.WaitForExit(5s);
        if (simulatorExit != 0 || finderExit != 0) {
            state.SkipWithError(("the simulator or the finder failed: " +
                                 test::FileText(simulatorLog) + test::FileText(logPath))
                                    .c_str());
            return;
        }
        const test::FinderReport report = test::ReadFinderReport(reportPath);
        const double delivered = static_cast<double>(report["in_datagrams"]);
        const double accepted = delivered + static_cast<double>(report["rcvbuf_errors"]);
        const double counted = static_cast<double>(report["vendor_packets"]);
        const std::string output = test::FileText(simulatorLog);
        const auto sentAt = output.rfind("sent beacons=");
        const double sent =
            sentAt == std::string::npos ? -1 : std::strtod(output.c_str() + sentAt + 13, nullptr);
        if (accepted <= 0 || counted != delivered) {
            state.SkipWithError(("counted " + std::to_string(report["vendor_packets"]) +
                                 " beacons of " + std::to_string(report["in_datagrams"]) +
                                 " datagrams delivered")
                                    .c_str());
            return;
        }
        state.counters["counted_share_of_accepted"] = counted / accepted;  // goal >= 0.9
        state.counters["counted_per_s"] = counted / floodSeconds;
        state.counters["accepted_per_s"] = accepted / floodSeconds;
        state.counters["sent_per_s"] = sent / floodSeconds;
        state.SetIterationTime(floodSeconds);
    }
}

// The share of a core each process used over 30 s, after 2 s to settle;
// `seconds` is the measured length.
std::vector<double> CpuSharesAtRest(const std::vector<int>& pids, double& seconds) {
    std::this_thread::sleep_for(MeasuringWindow(2s, 500ms));
    std::vector<std::chrono::nanoseconds> before(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i)
        before[i] = test::CpuTime(pids[i]);
    const auto from = Clock::now();
    std::this_thread::sleep_for(MeasuringWindow(30s, 1s));
    seconds = std::chrono::duration<double>(Clock::now() - from).count();
    std::vector<double> shares(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i)
        shares[i] =
            std::chrono::duration<double>(test::CpuTime(pids[i]) - before[i]).count() / seconds;
    return shares;
}

void BM_FinderAtRestWithTenDevices(benchmark::State& state) {
    for (auto _ : state) {
        // Finder and reference side by side, each in a namespace of its own
        // with ten devices beaconing at it every 100 ms.
        const std::string finderHost = setting.network->AddHost("restf");
        const std::string referenceHost = setting.network->AddHost("restr");
        struct Side {
            const Program* program;
            const std::string* host;
            std::unique_ptr<Process> process, simulator;
            std::uint32_t window = 0;
        } sides[2] = {{&kFinder, &finderHost, {}, {}}, {&kReference, &referenceHost, {}, {}}};
        for (auto& side : sides) {
            Clock::duration shownAfter{};
            side.process = StartShown(*side.program, *side.host, shownAfter, side.window);
            if (side.window == 0) {
                state.SkipWithError((std::string(side.program->name) + " did not show").c_str());
                return;
            }
            side.simulator = std::make_unique<Process>(
                std::vector<std::string>{KX_BEACON_SIMULATOR, "--devices", "10", "--interval",
                                         "100ms", "--no-keys", "--duration", "40s"},
                test::ProcessOptions{.netns = *side.host});
        }
        double seconds = 0;
        const auto share =
            CpuSharesAtRest({sides[0].process->Pid(), sides[1].process->Pid()}, seconds);
        long resident[2], peak[2];
        for (int i = 0; i < 2; ++i) {
            resident[i] = test::ResidentKilobytes(sides[i].process->Pid());
            peak[i] = test::PeakResidentKilobytes(sides[i].process->Pid());
        }
        for (auto& side : sides) {
            side.simulator->Kill();
            if (!CloseShown(*side.process, side.window))
                state.SkipWithError(
                    (std::string(side.program->name) + " did not close with 0").c_str());
        }
        state.counters["finder_cpu_percent"] = share[0] * 100;  // goal <= 0.5
        state.counters["trivial_cpu_percent"] = share[1] * 100;
        // An idle trivial window may use no CPU at all; then the excess is the figure.
        if (share[1] > 0) state.counters["cpu_ratio"] = share[0] / share[1];
        state.counters["cpu_excess_percent"] = (share[0] - share[1]) * 100;
        state.counters["finder_rss_MB"] = resident[0] / 1024.0;  // goal <= 40
        state.counters["finder_peak_rss_MB"] = peak[0] / 1024.0;
        state.counters["trivial_rss_MB"] = resident[1] / 1024.0;
        state.counters["rss_ratio"] =
            static_cast<double>(resident[0]) / static_cast<double>(resident[1]);
        state.SetIterationTime(seconds);
    }
}

// Ten devices each on a host of its own, joined to the program's host by a
// link of its own and beaconing every 100 ms from an ordinary socket: their
// beacons arrive one by one, not in bursts as from one simulator. The finder
// and two references side by side, each under such traffic of its own: the
// trivial window, and the listening window, which takes in each datagram on
// its window thread and does nothing else (the floor of any Qt program that
// wakes for every lone datagram). The argument ticks the finder's two logging
// boxes (1) or not (0).
void BM_FinderAtRestTenDevicesOnHostsOfTheirOwn(benchmark::State& state) {
    const bool logging = state.range(0) != 0;
    static constexpr Program kListening{"listening", KX_LISTENING_WINDOW};
    for (auto _ : state) {
        struct Side {
            const Program* program;
            std::string host;
            int subnet;  // the devices' links are 10.<subnet>.<device>.0/24
            std::unique_ptr<Process> process;
            std::vector<std::unique_ptr<Process>> devices;
            std::uint32_t window = 0;
        } sides[3] = {{&kFinder, setting.network->AddHost("ownf"), 81, {}, {}},
                      {&kReference, setting.network->AddHost("ownr"), 82, {}, {}},
                      {&kListening, setting.network->AddHost("ownl"), 83, {}, {}}};
        for (auto& side : sides) {
            Clock::duration shownAfter{};
            side.process = StartShown(*side.program, side.host, shownAfter, side.window);
            if (side.window == 0) {
                state.SkipWithError((std::string(side.program->name) + " did not show").c_str());
                return;
            }
            for (int d = 0; d < kDevices; ++d) {
                const std::string net =
                    "10." + std::to_string(side.subnet) + "." + std::to_string(d) + ".";
                const std::string device = setting.network->AddHost("dev");
                setting.network->Join({side.host, net + "1/24", ""}, {device, net + "2/24", ""});
                std::string bytes;
                for (const std::uint8_t byte : BeaconOf(d))
                    bytes += HexByte(byte);
                side.devices.push_back(std::make_unique<Process>(
                    std::vector<std::string>{KX_BEACON_SIMULATOR, "--plain", "--device",
                                             net + "2=" + bytes + ",100ms", "--target", net + "1",
                                             "--no-keys", "--duration", "45s"},
                    test::ProcessOptions{.netns = device}));
            }
        }
        if (logging) {
            setting.display->Click(sides[0].window, test::kLogPacketsBoxX, test::kLogPacketsBoxY);
            setting.display->Click(sides[0].window, test::kLogOtherBoxX, test::kLogOtherBoxY);
        }
        double seconds = 0;
        const auto share = CpuSharesAtRest(
            {sides[0].process->Pid(), sides[1].process->Pid(), sides[2].process->Pid()}, seconds);
        for (auto& side : sides) {
            for (auto& device : side.devices)
                device->Kill();
            if (!CloseShown(*side.process, side.window))
                state.SkipWithError(
                    (std::string(side.program->name) + " did not close with 0").c_str());
        }
        // Goal: at most 0.5 % of a core with nothing logged, 3 % with both boxes ticked.
        state.counters["finder_cpu_percent"] = share[0] * 100;
        state.counters["trivial_cpu_percent"] = share[1] * 100;
        state.counters["listening_cpu_percent"] = share[2] * 100;
        state.counters["cpu_excess_percent"] = (share[0] - share[1]) * 100;
        state.SetIterationTime(seconds);
    }
}

BENCHMARK(BM_BeaconToLamp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SustainedBeaconThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StartToWindowShown)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinderAtRestWithTenDevices)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LongOtherLinesLogged)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PasteOneMegabyte)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PureBeaconFloodFromOneHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FinderAtRestTenDevicesOnHostsOfTheirOwn)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
    using kx::bench::setting;
    int qtArgc = 1;
    std::optional<QApplication> app;
    return kx::bench::SystemBenchMain(argc, argv, setting, "bn", [&] {
        setting.finderHost = setting.network->AddHost("bench");
        ::setenv("DISPLAY", setting.display->Name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        app.emplace(qtArgc, argv);
        setting.app = &*app;
    });
}
