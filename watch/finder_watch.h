// The finder without a window: the finder session on one thread that polls
// the listener's wake-up, the refresh timer and the shutdown signals,
// writing each event as a line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/device_names.h"
#include "core/seams.h"
#include "core/system_sources.h"
#include "net/hardware_address_service.h"
#include "net/icmp_echo.h"
#include "net/owned_fd.h"
#include "session/control_server.h"
#include "session/finder_session.h"
#include "watch/beacon_port_copy.h"
#include "watch/event_output.h"
#include "watch/eventfd_dispatcher.h"
#include "watch/metrics/watch_metrics.h"
#include "watch/options.h"
#include "watch/wall_time_of_ticks.h"

namespace kx::watch {

// A check box set from the command line; the sweeps clear "log Veltrane
// packets" as they clear the window's.
class FlagBox : public CheckBox {
public:
    explicit FlagBox(bool checked) : checked_(checked) {}
    bool Checked() const override { return checked_; }
    void SetChecked(bool checked) override { checked_ = checked; }

private:
    bool checked_;
};

// The refresh timer as a timerfd the loop polls.
class TimerFdOneShot : public OneShotTimer {
public:
    TimerFdOneShot();  // throws std::system_error
    void Arm(std::chrono::milliseconds after) override;
    void Cancel() override;
    int Fd() const { return fd_.get(); }
    // Loop: the timer expired; clears its readiness.
    void Acknowledge();

private:
    OwnedFd fd_;
};

// --list could get no table: why, in a sentence.
class NoTable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FinderWatch : private FinderEventSink {
public:
    // Opens the ICMP socket when --ping is asked (throws EchoServiceError
    // when it can't), and the metrics' endpoint and file when asked
    // (std::runtime_error).
    FinderWatch(const WatchOptions& options, EventOutput& out, DeviceNames names = {});
    ~FinderWatch() override;
    FinderWatch(const FinderWatch&) = delete;
    FinderWatch& operator=(const FinderWatch&) = delete;

    // Binds the port and starts the receive thread; throws SocketError.
    // With --list, a port another program holds is read beside it through a
    // copy of its datagrams (BeaconPortCopy); throws NoTable when that
    // can't be had either.
    void Start();

    // Answers --list on `listening` (a listening local socket) while it runs.
    void AnswerOn(OwnedFd listening, PeerRule rule);

    // The reply to one request of the answering socket: "ok" and the table,
    // or "error" and why.
    std::string AnswerRequest(std::string_view request);

    // Watches until a stop condition or a byte on `signalFd` (a signalfd),
    // then writes the summary (with --list: the table, after --settle
    // seconds, writing no events). Returns the exit code: 0, or 3 when
    // --until-live was not reached within --seconds, or 1 when standard
    // output failed.
    int Run(int signalFd);

private:
    using Clock = std::chrono::steady_clock;
    struct SweepInterrupted {};

    void Emit(const FinderEvent& event) override;
    void RunSweeps();
    int Finish(int exitCode);
    std::string TableText(bool json);
    void WriteError(const std::string& message);
    std::optional<Clock::time_point> SweepDueAt() const;
    void MetricsRefreshed();

    const WatchOptions options_;
    EventOutput& out_;
    const DeviceNames names_;
    MonotonicTickSource clock_;
    WallTimeOfTicks eventTimes_;
    LocaleTimeOfDay timeOfDay_;
    FlagBox logPackets_;
    FlagBox logOther_;
    std::unique_ptr<TPing> ping_;
    std::unique_ptr<HardwareAddressService> arp_;
    std::optional<Clock::time_point> lastDiscovery_;
    std::uint32_t lastTick_ = 0;  // of the newest event written
    bool anyWritten_ = false;
    int signalFd_ = -1;  // while Run runs
    bool sweeping_ = false;
    bool swept_ = false;
    std::optional<ControlServer> control_;
    std::optional<BeaconPortCopy> copy_;
    EventFdDispatcher dispatcher_;
    TimerFdOneShot refreshTimer_;
    std::unique_ptr<WatchMetrics> metrics_;  // made once the session is
    FinderSession session_;                  // after everything its events touch
};

}  // namespace kx::watch
