// The finder itself, free of any toolkit: the device table and the facts
// beside it, the listener and its hand-off, the intake, the liveness refresh
// and the two sweeps, with their clocks and counters. A front end (the
// window, the watch) gives it its thread's dispatcher, a one-shot timer and
// the two logging boxes, subscribes to its events and shows each refresh's
// frame; it keeps no rule of its own about when datagrams are taken in or
// when the table is judged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/device_facts.h"
#include "core/device_table.h"
#include "core/finder_events.h"
#include "core/intake.h"
#include "core/refresh.h"
#include "core/seams.h"
#include "net/dispatcher.h"
#include "net/echo_component.h"
#include "net/hardware_address_service.h"
#include "net/udp_server.h"

namespace kx {

// A timer of the front end's event loop that calls the session's
// RefreshTick once, `after` the time it was armed with.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    virtual void Arm(std::chrono::milliseconds after) = 0;
    virtual void Cancel() = 0;
};

struct SessionServices {
    Dispatcher& dispatcher;  // leads to the front end's thread
    OneShotTimer& refreshTimer;
    TickSource& clock;
    TimeOfDaySource& timeOfDay;
    // "log Veltrane packets", read at each datagram and cleared by the sweeps;
    // "log other packets", read at each datagram.
    CheckBox& logBeacons;
    CheckBox& logOthers;
    // Read at each refresh, so a change of the numeric locale shows.
    std::function<std::string()> thousandsSeparator;  // default: the locale's
    // Whether a refresh that comes kHeldAfterMs late gives the live devices
    // a fresh live window (see there). The watch does: a stopped process is
    // no outage. The window judges every refresh as it finds the table.
    bool forgiveHolds = false;
};

class FinderSession {
public:
    explicit FinderSession(SessionServices services);
    ~FinderSession();  // stops the listener
    FinderSession(const FinderSession&) = delete;
    FinderSession& operator=(const FinderSession&) = delete;

    // Every event goes to every sink, in the order subscribed; the facts
    // beside the table have seen it first. Sinks outlive the session.
    void Subscribe(FinderEventSink& sink);
    // Each refresh's frame, once the table has been judged.
    std::function<void(const RefreshFrame&)> OnRefresh;

    // The sweeps' probes; without one, that sweep can't run (logic_error).
    void SetProbes(EchoComponent* echo, HardwareAddressService* arp);

    // Arms the first refresh, then binds the listener to `port` and starts
    // it; throws SocketError when it can't, and the refresh runs on.
    void Start(std::uint16_t port = kBeaconPort);
    // Stops the listener: what it had queued is taken in for a moment, the
    // rest is dropped (counted in Listener().DiscardedAtDeactivation()).
    // No refresh is armed after this.
    void Stop();
    bool Running() const { return IdUDPServer1.Active(); }

    // The refresh timer has fired: takes in what has arrived, judges every
    // device, tells the losses, hands the frame to OnRefresh and arms the
    // next refresh kRefreshIntervalMs after this one ended.
    void RefreshTick();
    const RefreshFrame& Frame() const { return frame_; }
    // Whether a refresh is armed: from Start to Stop.
    bool RefreshArmed() const { return started_; }

    // The clear command: an empty table, counters at zero, every fact gone.
    void Clear();

    // "Ping all" and "MAC addr.": what has arrived is taken in first, so the
    // devices heard of before the command are in the table.
    void PingAll();
    // One echo to the device of `slot`, told exactly as "Ping all" tells a
    // single device.
    void PingOne(unsigned slot);
    void QueryHardwareAddresses();

    // How many datagrams the listener took in from each interface (by index,
    // 0 where the kernel did not say) since Start: a "why is nothing heard"
    // count, so the clear command keeps it.
    const std::map<unsigned, std::uint64_t>& DatagramsByInterface() const {
        return datagramsByInterface_;
    }

    const DeviceTable& Table() const { return Table_; }
    const DeviceFactsTable& Facts() const { return facts_; }
    TickSource& Clock() { return services_.clock; }
    const TIdUDPServer& Listener() const { return IdUDPServer1; }

    // The listener's handlers: one datagram or error entry of the hand-off,
    // on the front end's thread.
    void IdUDPServer1UDPRead(std::span<const std::uint8_t> AData, const TIdSocketHandle& ABinding);
    void IdUDPServer1UDPException(const TIdSocketHandle& ABinding, const std::string& AMessage);

    // When the refresh comes this much later than it was armed for, the
    // finder itself was held (the process stopped, its thread starved): the
    // devices that were live are given a fresh live window from now, so the
    // hold is not taken for their silence.
    static constexpr std::uint32_t kHeldAfterMs = kLiveWindowMs;

private:
    class Fanout : public FinderEventSink {
    public:
        explicit Fanout(FinderSession& session) : session_(session) {}
        void Emit(const FinderEvent& event) override;

    private:
        FinderSession& session_;
    };

    void ForgiveHold(std::uint32_t now);
    void SweepEnded();

    SessionServices services_;
    // The session's clock is the one the listener dates arrivals by: a
    // datagram's arrival is then its record's, with no clock read for it.
    bool clockDatesArrivals_ = false;
    DeviceTable Table_;
    DeviceFactsTable facts_;
    Fanout fanout_{*this};
    std::vector<FinderEventSink*> sinks_;
    RefreshFrame frame_;
    EchoComponent* echo_ = nullptr;
    HardwareAddressService* arp_ = nullptr;
    bool started_ = false;
    std::optional<std::uint32_t> refreshDueAt_;  // TickCount the armed refresh is due
    std::map<unsigned, std::uint64_t> datagramsByInterface_;
    // Nearly every datagram comes in on the interface of the one before.
    std::map<unsigned, std::uint64_t>::iterator lastInterface_ = datagramsByInterface_.end();
    TIdUDPServer IdUDPServer1;  // last: it stops before what its handlers touch goes
};

}  // namespace kx
