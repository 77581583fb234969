// The finder without a window: the same listener, intake, 150 ms refresh and
// sweeps as the window, on one thread that polls the listener's wake-up, a
// timer and the shutdown signals, writing each event as a line.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/device_table.h"
#include "core/refresh.h"
#include "core/system_sources.h"
#include "net/hardware_address_service.h"
#include "net/icmp_echo.h"
#include "net/udp_server.h"
#include "watch/event_output.h"
#include "watch/eventfd_dispatcher.h"
#include "watch/options.h"
#include "watch/stream_panes.h"

namespace kx::watch {

// The "log Veltrane packets" box, set from the command line; the sweeps
// clear it as they clear the window's.
class FlagBox : public CheckBox {
public:
    explicit FlagBox(bool checked) : checked_(checked) {}
    bool Checked() const override { return checked_; }
    void SetChecked(bool checked) override { checked_ = checked; }

private:
    bool checked_;
};

class FinderWatch {
public:
    // Opens the ICMP socket when --ping is asked (throws EchoServiceError
    // when it can't).
    FinderWatch(const WatchOptions& options, EventOutput& out);
    ~FinderWatch();
    FinderWatch(const FinderWatch&) = delete;
    FinderWatch& operator=(const FinderWatch&) = delete;

    // Binds the port and starts the receive thread; throws SocketError.
    void Start();

    // Watches until a stop condition or a byte on `signalFd` (a signalfd),
    // then writes the summary. Returns the exit code: 0, or 3 when
    // --until-live was not reached within --seconds, or 1 when standard
    // output failed.
    int Run(int signalFd);

private:
    using Clock = std::chrono::steady_clock;
    using ConnectedFlags = std::array<bool, kSlotCount + 1>;  // index: slot

    void TakeIn(std::span<const std::uint8_t> data, const TIdSocketHandle& binding);
    void ReportUdpError(const TIdSocketHandle& binding, const std::string& message);
    void Refresh();
    void RunSweeps();
    void PingSweep();
    void MacSweep();
    // The sink of a sweep's pane: the separator written as it is, each other
    // line handed on with its slot.
    SweepPane::Sink SlotLines(std::function<void(unsigned slot, const std::string& text)> perSlot);
    int Finish(int exitCode);
    // Between the devices of a sweep, whose probes may each wait a second:
    // a shutdown signal then ends the sweep (throws SweepInterrupted).
    void StopSweepOnSignal() const;
    struct SweepInterrupted {};

    ConnectedFlags Connected() const;
    // The events of one intake, in the order its lines come.
    std::vector<JsonLine> IntakeEvents(const std::string& address, std::uint16_t port,
                                       std::span<const std::uint8_t> data, bool logBeacons,
                                       unsigned countBefore, bool fullBefore,
                                       const ConnectedFlags& before, const timespec& at) const;
    // `at`: when it happened; now when null.
    JsonLine SlotEvent(std::string_view name, unsigned slot, const timespec* at = nullptr) const;
    // The wall-clock time of a datagram's arrival, for the JSON times of what
    // it caused: it may be taken in up to a refresh period later.
    static timespec ArrivalTime(const TIdSocketHandle& binding);
    void Write(const std::string& paneText, const JsonLine& fields);
    void WriteError(const std::string& message);
    std::optional<Clock::time_point> SweepDueAt() const;

    const WatchOptions options_;
    EventOutput& out_;
    DeviceTable table_;
    MonotonicTickSource clock_;
    LocaleTimeOfDay timeOfDay_;
    const std::string thousandsSeparator_;
    FlagBox logPackets_;
    std::unique_ptr<TPing> ping_;
    std::unique_ptr<HardwareAddressService> arp_;
    RefreshFrame frame_;
    std::optional<Clock::time_point> lastDiscovery_;
    int signalFd_ = -1;  // while Run runs
    bool swept_ = false;
    EventFdDispatcher dispatcher_;
    TIdUDPServer server_{dispatcher_};  // after everything its handlers touch
};

}  // namespace kx::watch
