#include "watch/finder_watch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "core/intake.h"
#include "core/text_format.h"
#include "net/mac_sweep.h"
#include "net/neighbour_table.h"
#include "net/ping_sweep.h"
#include "net/socket_errors.h"
#include "net/udp_exception_entry.h"
#include "watch/stream_panes.h"

namespace kx::watch {

namespace {

// The payload as the pane writes it, without brackets: "0A FF 00".
std::string HexText(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += HexByte(b);
    }
    return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void ArmOnce(int timerFd, std::chrono::milliseconds after) {
    itimerspec expiry{};
    expiry.it_value.tv_sec = after.count() / 1000;
    expiry.it_value.tv_nsec = (after.count() % 1000) * 1000000;
    if (timerfd_settime(timerFd, 0, &expiry, nullptr) < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
}

int MillisUntil(std::chrono::steady_clock::time_point when) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

FinderWatch::FinderWatch(const WatchOptions& options, EventOutput& out)
    : options_(options),
      out_(out),
      thousandsSeparator_(LocaleThousandsSeparator()),
      logPackets_(options.logPackets) {
    ResetDeviceTable(table_);
    if (options_.ping) ping_ = std::make_unique<TPing>();  // may throw
    if (options_.mac) arp_ = std::make_unique<NeighbourTable>();
    server_.DefaultPort = kBeaconPort;
    // As the window: lone datagrams wait for the refresh tick, where their
    // effect is judged anyway; a flood wakes the loop at once.
    server_.PromptTakeInAbove = TIdUDPServer::kFloodTakeInAbove;
    server_.OnUDPRead = [this](TIdUDPServer&, std::span<const std::uint8_t> data,
                               const TIdSocketHandle& binding) { TakeIn(data, binding); };
    server_.OnUDPException = [this](TIdUDPServer&, const TIdSocketHandle& binding,
                                    const std::string& message) {
        ReportUdpError(binding, message);
    };
}

FinderWatch::~FinderWatch() { server_.SetActive(false); }

void FinderWatch::Start() { server_.SetActive(true); }

FinderWatch::ConnectedFlags FinderWatch::Connected() const {
    ConnectedFlags flags{};
    for (unsigned k = 1; k <= table_.DeviceCount && k <= kSlotCount; ++k)
        flags[k] = table_.Devices[k].Connected;
    return flags;
}

timespec FinderWatch::ArrivalTime(const TIdSocketHandle& binding) {
    return RealTimeBefore(ArrivalAge(binding));
}

JsonLine FinderWatch::SlotEvent(std::string_view name, unsigned slot, const timespec* at) const {
    const TKarta& device = table_.Devices[slot];
    JsonLine line = at != nullptr ? EventOutput::Event(name, *at) : EventOutput::Event(name);
    line.String("address", device.IP);
    if (device.Serial == 0)
        line.Null("serial");
    else
        line.Number("serial", device.Serial);
    line.Number("slot", slot);
    return line;
}

void FinderWatch::Write(const std::string& paneText, const JsonLine& fields) {
    out_.Write(paneText, fields);
}

void FinderWatch::WriteError(const std::string& message) {
    std::cerr << "kxnet-finder-watch: " << message << std::endl;
    Write({}, EventOutput::Event("error").String("message", message));
}

std::vector<JsonLine> FinderWatch::IntakeEvents(const std::string& address, std::uint16_t port,
                                                std::span<const std::uint8_t> data, bool logBeacons,
                                                unsigned countBefore, bool fullBefore,
                                                const ConnectedFlags& before,
                                                const timespec& at) const {
    std::vector<JsonLine> events;
    if (port != kBeaconPort) {
        if (options_.logOther)
            events.push_back(EventOutput::Event("other", at)
                                 .String("address", address)
                                 .Number("port", port)
                                 .Number("length", static_cast<std::int64_t>(data.size()))
                                 .String("bytes", HexText(data)));
        return events;
    }
    if (data.size() != kBeaconLength) {
        events.push_back(EventOutput::Event("wrong-length", at)
                             .String("address", address)
                             .Number("length", static_cast<std::int64_t>(data.size())));
        return events;
    }
    if (table_.DeviceCount > countBefore) {
        events.push_back(SlotEvent("discovered", table_.DeviceCount, &at));
    } else {
        unsigned back = 0;
        for (unsigned k = 1; k <= countBefore; ++k)
            if (!before[k] && table_.Devices[k].Connected) back = k;
        if (back != 0)
            events.push_back(SlotEvent("back", back, &at));
        else if (!fullBefore && table_.FullTableReported)
            events.push_back(EventOutput::Event("not-tracked", at).String("address", address));
    }
    if (logBeacons)
        events.push_back(EventOutput::Event("beacon", at)
                             .String("address", address)
                             .String("bytes", HexText(data)));
    return events;
}

void FinderWatch::TakeIn(std::span<const std::uint8_t> data, const TIdSocketHandle& binding) {
    const unsigned countBefore = table_.DeviceCount;
    const bool fullBefore = table_.FullTableReported;
    const ConnectedFlags before = Connected();
    const bool logBeacons = logPackets_.Checked();
    LineCollector pane;
    IntakeFlags flags;
    flags.logBeacons = logBeacons;
    flags.logOthers = options_.logOther;
    IntakeContext context{clock_, timeOfDay_, pane, ArrivalAge(binding)};
    // The lines written before an error (a counter's overflow) still count:
    // they go out first, then the error goes to the listener's handler.
    const auto writeLines = [&] {
        if (table_.DeviceCount > countBefore) lastDiscovery_ = Clock::now();
        if (pane.Lines().empty()) return;  // most beacons: nothing to say
        const std::vector<JsonLine> events =
            IntakeEvents(binding.PeerIP, binding.PeerPort, data, logBeacons, countBefore,
                         fullBefore, before, ArrivalTime(binding));
        const auto& lines = pane.Lines();
        for (std::size_t i = 0; i < lines.size() && i < events.size(); ++i)
            Write(lines[i], events[i]);
    };
    try {
        IdUDPServer1UDPRead(table_, binding.PeerIP, binding.PeerPort, data, flags, context);
    } catch (...) {
        writeLines();
        throw;
    }
    writeLines();
}

void FinderWatch::ReportUdpError(const TIdSocketHandle& binding, const std::string& message) {
    JsonLine fields =
        message == SocketErrorText(kMessageTooLong)
            ? EventOutput::Event("overlong", ArrivalTime(binding)).String("address", binding.PeerIP)
            : EventOutput::Event("error", ArrivalTime(binding))
                  .String("address", binding.PeerIP)
                  .String("message", message);
    Write(UdpExceptionEntry(binding, message), fields);
}

void FinderWatch::Refresh() {
    // What has arrived is taken in before liveness is judged, as the window
    // does at its refresh tick.
    server_.TakeInQueued();
    const ConnectedFlags before = Connected();
    LineCollector pane;
    RefreshDevices(frame_, table_, clock_.TickCount(), thousandsSeparator_, timeOfDay_, pane);
    std::size_t line = 0;
    for (unsigned k = 1; k <= frame_.rowCount && line < pane.Lines().size(); ++k)
        if (before[k] && !table_.Devices[k].Connected)
            Write(pane.Lines()[line++], SlotEvent("lost", k));
}

SweepPane::Sink FinderWatch::SlotLines(std::function<void(unsigned, const std::string&)> perSlot) {
    // A sweep writes the separator first when there is more than one device,
    // then one line per slot in slot order.
    const bool separator = table_.DeviceCount > 1;
    return [this, separator, perSlot = std::move(perSlot),
            index = 0u](const std::string& text) mutable {
        const unsigned j = index++;
        if (separator && j == 0) {
            if (!out_.Json()) Write(text, {});  // no event of its own
            return;
        }
        const unsigned slot = j + (separator ? 0 : 1);
        if (slot <= table_.DeviceCount) perSlot(slot, text);
        StopSweepOnSignal();
    };
}

void FinderWatch::StopSweepOnSignal() const {
    if (signalFd_ < 0) return;
    pollfd pending{signalFd_, POLLIN, 0};
    if (::poll(&pending, 1, 0) > 0) throw SweepInterrupted{};
}

void FinderWatch::PingSweep() {
    SweepPane pane(true, SlotLines([this](unsigned slot, const std::string& text) {
                       const std::string prefix = "Ping " + table_.Devices[slot].IP + " ... ";
                       if (!StartsWith(text, prefix)) {
                           Write(text, EventOutput::Event("error").String("message", text));
                           return;
                       }
                       const std::string outcome = text.substr(prefix.size());
                       JsonLine fields = EventOutput::Event("ping");
                       fields.String("address", table_.Devices[slot].IP).Number("slot", slot);
                       constexpr std::string_view kOk = "OK (", kMs = " ms)";
                       if (StartsWith(outcome, kOk) && outcome.ends_with(kMs)) {
                           const std::string ms =
                               outcome.substr(kOk.size(), outcome.size() - kOk.size() - kMs.size());
                           fields.String("status", "OK").Number("ms", std::stoll(ms));
                       } else {
                           fields.String("status", outcome).Null("ms");
                       }
                       Write(text, fields);
                   }));
    try {
        PingAllDevices(table_, *ping_, clock_, pane, logPackets_);
    } catch (...) {
        pane.Finish();
        throw;
    }
    pane.Finish();
}

void FinderWatch::MacSweep() {
    SweepPane pane(false, SlotLines([this](unsigned slot, const std::string& text) {
                       const TKarta& device = table_.Devices[slot];
                       constexpr std::size_t kMacLength = 17;  // 00:16:42:01:02:05
                       const std::string prefix = device.IP + " >> ";
                       JsonLine fields = EventOutput::Event("hardware-address");
                       fields.String("address", device.IP).Number("slot", slot);
                       fields.String("mac",
                                     text.substr(std::min(prefix.size(), text.size()), kMacLength));
                       if (text.ends_with("  (KX.NET)"))
                           fields.Number("serial", device.Serial);
                       else
                           fields.Null("serial");
                       Write(text, fields);
                   }));
    QueryAllHardwareAddresses(table_, *arp_, pane, logPackets_);
}

void FinderWatch::RunSweeps() {
    swept_ = true;
    server_.TakeInQueued();  // devices heard of before the sweep are in the table
    if (ping_) PingSweep();
    if (arp_) MacSweep();
}

std::optional<FinderWatch::Clock::time_point> FinderWatch::SweepDueAt() const {
    if (swept_ || (!ping_ && !arp_) || table_.DeviceCount == 0 || !lastDiscovery_)
        return std::nullopt;
    return *lastDiscovery_ + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.settleSeconds));
}

int FinderWatch::Finish(int exitCode) {
    // The datagrams received so far are taken in, and a last refresh says
    // who is live now; then the summary.
    server_.SetActive(false);
    try {
        Refresh();
    } catch (const std::exception& error) {
        WriteError(error.what());
    }
    JsonLine fields = EventOutput::Event("summary");
    fields.Number("live", frame_.liveCount)
        .Number("known", table_.DeviceCount)
        .Number("beacons", table_.VendorPackets)
        .Number("other", table_.OtherPackets)
        .Number("discarded", server_.DiscardedAtDeactivation());
    Write(frame_.applicationTitle + "   " + frame_.vendorPanel + "   " + frame_.otherPanel, fields);
    if (!out_.Good()) return 1;
    return exitCode;
}

int FinderWatch::Run(int signalFd) {
    signalFd_ = signalFd;
    OwnedFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.valid()) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    ArmOnce(timer.get(), std::chrono::milliseconds(kRefreshIntervalMs));
    std::optional<Clock::time_point> deadline;
    if (options_.seconds)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options_.seconds));

    for (;;) {
        int timeout = -1;
        const auto sooner = [&timeout](Clock::time_point when) {
            const int until = MillisUntil(when);
            timeout = timeout < 0 ? until : std::min(timeout, until);
        };
        if (deadline) sooner(*deadline);
        if (const auto due = SweepDueAt()) sooner(*due);
        pollfd fds[3] = {
            {dispatcher_.Fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[2].revents != 0) {
            signalfd_siginfo info{};
            (void)::read(signalFd, &info, sizeof info);
            return Finish(0);
        }
        // An error of one handler is reported and the watch goes on, as the
        // window's error report lets it go on.
        const auto guarded = [this](auto&& handler) {
            try {
                handler();
            } catch (const std::exception& error) {
                WriteError(error.what());
            }
        };
        if (fds[0].revents != 0) guarded([this] { dispatcher_.RunPendingFromPoll(); });
        if (fds[1].revents != 0) {
            std::uint64_t expirations = 0;
            (void)::read(timer.get(), &expirations, sizeof expirations);
            guarded([this] { Refresh(); });
            // As the window's timer: the next refresh 150 ms after this one ended.
            ArmOnce(timer.get(), std::chrono::milliseconds(kRefreshIntervalMs));
            if (options_.untilLive && frame_.liveCount >= *options_.untilLive) return Finish(0);
        }
        if (const auto due = SweepDueAt(); due && Clock::now() >= *due) {
            try {
                guarded([this] { RunSweeps(); });
            } catch (const SweepInterrupted&) {
                return Finish(0);
            }
        }
        if (!out_.Good()) {
            std::cerr << "kxnet-finder-watch: standard output: " << std::strerror(out_.Error())
                      << std::endl;
            return Finish(1);
        }
        if (deadline && Clock::now() >= *deadline) return Finish(options_.untilLive ? 3 : 0);
    }
}

}  // namespace kx::watch
