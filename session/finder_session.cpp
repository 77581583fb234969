#include "session/finder_session.h"

#include <stdexcept>

#include "core/system_sources.h"
#include "net/mac_sweep.h"
#include "net/ping_sweep.h"
#include "net/socket_errors.h"

namespace kx {

FinderSession::FinderSession(SessionServices services)
    : services_(std::move(services)), IdUDPServer1(services_.dispatcher) {
    if (!services_.thousandsSeparator) services_.thousandsSeparator = LocaleThousandsSeparator;
    clockDatesArrivals_ = dynamic_cast<MonotonicTickSource*>(&services_.clock) != nullptr;
    ResetDeviceTable(Table_);
    // Lone datagrams wait for the refresh tick, where their effect shows
    // anyway; a flood wakes the front end's thread at once.
    IdUDPServer1.PromptTakeInAbove = TIdUDPServer::kFloodTakeInAbove;
    IdUDPServer1.OnUDPRead = [this](TIdUDPServer&, std::span<const std::uint8_t> data,
                                    const TIdSocketHandle& binding) {
        IdUDPServer1UDPRead(data, binding);
    };
    IdUDPServer1.OnUDPException = [this](TIdUDPServer&, const TIdSocketHandle& binding,
                                         const std::string& message) {
        IdUDPServer1UDPException(binding, message);
    };
}

FinderSession::~FinderSession() { IdUDPServer1.SetActive(false); }

void FinderSession::Subscribe(FinderEventSink& sink) { sinks_.push_back(&sink); }

void FinderSession::SetProbes(EchoComponent* echo, HardwareAddressService* arp) {
    echo_ = echo;
    arp_ = arp;
}

void FinderSession::Fanout::Emit(const FinderEvent& event) {
    session_.facts_.Observe(session_.Table_, event);
    for (FinderEventSink* sink : session_.sinks_)
        sink->Emit(event);
}

void FinderSession::Start(std::uint16_t port) {
    // The refresh runs even when the listener can't: the window still shows
    // its rows and counters.
    started_ = true;
    refreshDueAt_ = services_.clock.TickCount() + kRefreshIntervalMs;
    services_.refreshTimer.Arm(std::chrono::milliseconds(kRefreshIntervalMs));
    IdUDPServer1.DefaultPort = port;
    IdUDPServer1.SetActive(true);
}

void FinderSession::Stop() {
    started_ = false;
    services_.refreshTimer.Cancel();
    refreshDueAt_.reset();
    IdUDPServer1.SetActive(false);
}

void FinderSession::IdUDPServer1UDPRead(std::span<const std::uint8_t> AData,
                                        const TIdSocketHandle& ABinding) {
    if (lastInterface_ == datagramsByInterface_.end() ||
        lastInterface_->first != ABinding.InterfaceIndex)
        lastInterface_ = datagramsByInterface_.try_emplace(ABinding.InterfaceIndex, 0).first;
    ++lastInterface_->second;
    IntakeFlags flags;
    flags.logBeacons = services_.logBeacons.Checked();
    flags.logOthers = services_.logOthers.Checked();
    IntakeContext context(services_.clock, services_.timeOfDay, fanout_);
    if (clockDatesArrivals_ && ABinding.ArrivalTick != 0)
        context.arrivalTick = ABinding.ArrivalTick;
    else
        context.arrivalAge = ArrivalAge(ABinding);
    kx::IdUDPServer1UDPRead(Table_, ABinding.PeerIP, ABinding.PeerPort, AData, flags, context);
    if (ABinding.InterfaceIndex != 0)
        facts_.HeardOn(Table_, ABinding.PeerIP, ABinding.InterfaceIndex);
}

void FinderSession::IdUDPServer1UDPException(const TIdSocketHandle& ABinding,
                                             const std::string& AMessage) {
    FinderEvent event;
    event.kind = AMessage == SocketErrorText(kMessageTooLong) ? FinderEventKind::Overlong
                                                              : FinderEventKind::ReceiveError;
    event.address = ABinding.PeerIP;
    event.port = ABinding.PeerPort;
    event.tick = services_.clock.TickCount() - ArrivalAge(ABinding);
    event.message = AMessage;
    fanout_.Emit(event);
}

void FinderSession::ForgiveHold(std::uint32_t now) {
    for (unsigned k = 1; k <= Table_.DeviceCount; ++k) {
        TKarta& slot = Table_.Devices[k];
        // Ahead of now, as modulo 2^32 counts: a beacon taken in meanwhile.
        if (slot.Connected && static_cast<std::int32_t>(now - slot.LastSeen) > 0)
            slot.LastSeen = now;
    }
}

void FinderSession::RefreshTick() {
    services_.refreshTimer.Cancel();
    // What has arrived is taken in before liveness is judged.
    IdUDPServer1.TakeInQueued();
    std::uint32_t now = services_.clock.TickCount();
    // What still waits in the queue (a slice was not enough) is judged with:
    // the table is judged no later than the oldest datagram not yet taken in,
    // so no device is taken for lost while its beacons wait.
    if (const auto oldest = IdUDPServer1.OldestQueuedArrival()) {
        TIdSocketHandle waiting;
        waiting.ArrivalTick = *oldest;
        now -= ArrivalAge(waiting);
    }
    if (services_.forgiveHolds && refreshDueAt_ &&
        static_cast<std::int32_t>(now - *refreshDueAt_) > static_cast<std::int32_t>(kHeldAfterMs))
        ForgiveHold(now);
    RefreshDevices(frame_, Table_, now, services_.thousandsSeparator(), services_.timeOfDay,
                   fanout_);
    if (OnRefresh) OnRefresh(frame_);
    if (!started_) return;
    refreshDueAt_ = services_.clock.TickCount() + kRefreshIntervalMs;
    services_.refreshTimer.Arm(std::chrono::milliseconds(kRefreshIntervalMs));
}

void FinderSession::SweepEnded() {
    // A sweep holds the front end's thread while the listener reads on, so
    // what arrived meanwhile is in the queue with its arrival: that wait is
    // no hold of the finder.
    const std::uint32_t now = services_.clock.TickCount();
    if (refreshDueAt_ && static_cast<std::int32_t>(now - *refreshDueAt_) > 0) refreshDueAt_ = now;
}

void FinderSession::Clear() {
    ResetDeviceTable(Table_);
    facts_.Clear();
}

void FinderSession::PingAll() {
    if (echo_ == nullptr) throw std::logic_error("no echo component");
    IdUDPServer1.TakeInQueued();  // devices heard of before the command are in the table
    PingAllDevices(Table_, *echo_, services_.clock, fanout_, services_.logBeacons);
    SweepEnded();
}

void FinderSession::PingOne(unsigned slot) {
    if (echo_ == nullptr) throw std::logic_error("no echo component");
    // Through the same sweep over a table of this device alone, so that it
    // behaves exactly as "Ping all" does with that device.
    DeviceTable one;
    one.Devices[1].IP = Table_.Devices[slot].IP;
    one.DeviceCount = 1;
    PingAllDevices(one, *echo_, services_.clock, fanout_, services_.logBeacons);
    SweepEnded();
}

void FinderSession::QueryHardwareAddresses() {
    if (arp_ == nullptr) throw std::logic_error("no hardware-address service");
    IdUDPServer1.TakeInQueued();
    QueryAllHardwareAddresses(Table_, *arp_, fanout_, services_.logBeacons, &services_.clock);
    SweepEnded();
}

}  // namespace kx
