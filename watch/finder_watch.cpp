#include "watch/finder_watch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "core/event_text.h"
#include "net/neighbour_table.h"
#include "net/socket_errors.h"
#include "session/device_list.h"
#include "session/list_request.h"
#include "watch/event_json.h"

namespace kx::watch {

namespace {

int MillisUntil(std::chrono::steady_clock::time_point when) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TimerFdOneShot::TimerFdOneShot()
    : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

void TimerFdOneShot::Arm(std::chrono::milliseconds after) {
    itimerspec expiry{};
    expiry.it_value.tv_sec = after.count() / 1000;
    expiry.it_value.tv_nsec = (after.count() % 1000) * 1000000;
    if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
    if (timerfd_settime(fd_.get(), 0, &expiry, nullptr) < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
}

void TimerFdOneShot::Cancel() {
    const itimerspec disarmed{};
    if (timerfd_settime(fd_.get(), 0, &disarmed, nullptr) < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
}

void TimerFdOneShot::Acknowledge() {
    std::uint64_t expirations = 0;
    // Nothing to read (EAGAIN) is no fault: the timer was re-armed meanwhile.
    if (::read(fd_.get(), &expirations, sizeof expirations) < 0 && errno != EAGAIN &&
        errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "read timerfd");
}

FinderWatch::FinderWatch(const WatchOptions& options, EventOutput& out, DeviceNames names)
    : options_(options),
      out_(out),
      names_(std::move(names)),
      eventTimes_(clock_),
      logPackets_(options.logPackets),
      logOther_(options.logOther),
      session_(SessionServices{
          dispatcher_, refreshTimer_, clock_, timeOfDay_, logPackets_, logOther_, {}, true}) {
    if (options_.ping) ping_ = std::make_unique<TPing>();  // may throw
    if (options_.mac) arp_ = std::make_unique<NeighbourTable>();
    session_.SetProbes(ping_.get(), arp_.get());
    session_.Subscribe(*this);
    if (options_.metricsListen || !options_.metricsFile.empty()) {
        metrics_ = std::make_unique<WatchMetrics>(
            session_, clock_,
            MetricsSettings{options_.metricsListen, options_.metricsFile, [this](unsigned slot) {
                                return names_.NameOf(session_.Table(), session_.Facts(), slot);
                            }});
        session_.Subscribe(metrics_->Events());
        session_.OnRefresh = [this](const RefreshFrame&) { MetricsRefreshed(); };
    }
}

void FinderWatch::MetricsRefreshed() {
    metrics_->Refreshed(session_.Listener().KernelDrops(), out_.Dropped(),
                        [this](const std::string& message) { WriteError(message); });
}

FinderWatch::~FinderWatch() = default;

void FinderWatch::Start() {
    try {
        session_.Start(kBeaconPort);
    } catch (const SocketError& error) {
        if (!options_.list || std::string(error.what()) != kCouldNotBindMessage) throw;
        const std::string held =
            "UDP port 9021 is held by a program that does not answer --list, most likely a "
            "KXNet_sniffer window ('ss -ulpn sport = :9021' shows which)";
        try {
            copy_.emplace(kBeaconPort);
        } catch (const std::system_error& copyError) {
            const int code = copyError.code().value();
            throw NoTable(held + (code == EPERM || code == EACCES
                                      ? ", and reading a copy of its datagrams beside it needs "
                                        "root or the cap_net_raw capability"
                                      : std::string(", and a copy of its datagrams can't be "
                                                    "read: ") +
                                            copyError.what()));
        }
    }
}

void FinderWatch::AnswerOn(OwnedFd listening, PeerRule rule) {
    control_.emplace(std::move(listening), rule,
                     [this](std::string_view request) { return AnswerRequest(request); });
}

std::string FinderWatch::TableText(bool json) {
    const std::uint32_t now = clock_.TickCount();
    const DeviceTable& table = session_.Table();
    return DeviceList(json, table, session_.Facts(), now, InterfaceByIndex, names_);
}

std::string FinderWatch::AnswerRequest(std::string_view request) {
    return ListReply(request, [this](bool json) { return TableText(json); });
}

void FinderWatch::Emit(const FinderEvent& event) {
    if (event.kind == FinderEventKind::Discovered) lastDiscovery_ = Clock::now();
    if (options_.list) return;                            // the table alone, at the end
    if (event.kind == FinderEventKind::PingSent) return;  // a stream shows the outcome alone
    if (event.kind == FinderEventKind::SweepStarted) {
        // The separator has no event of its own.
        if (!out_.Json()) out_.Write(EventLine(event), {});
        return;
    }
    // Events leave in time order: one caused by a datagram that waited in
    // the queue behind a later event is stamped with that event's time.
    std::uint32_t tick = event.tick;
    if (anyWritten_ && static_cast<std::int32_t>(tick - lastTick_) < 0) tick = lastTick_;
    lastTick_ = tick;
    anyWritten_ = true;
    // A logged datagram's line gives way first when the reader falls behind.
    const bool droppable =
        event.kind == FinderEventKind::BeaconLogged || event.kind == FinderEventKind::OtherLogged;
    const auto kind = droppable ? EventOutput::Kind::Droppable : EventOutput::Kind::Event;
    if (out_.Json())
        out_.WriteEvent(event, {session_.Table(), session_.Facts(), names_}, eventTimes_.At(tick),
                        kind);
    else
        out_.Write(EventLine(event), {}, kind);
    // Between the devices of a sweep, whose probes may each wait a second,
    // a shutdown signal ends the sweep.
    if (sweeping_ && signalFd_ >= 0 &&
        (event.kind == FinderEventKind::PingResult ||
         event.kind == FinderEventKind::HardwareAddress)) {
        pollfd pending{signalFd_, POLLIN, 0};
        if (::poll(&pending, 1, 0) > 0) throw SweepInterrupted{};
    }
}

void FinderWatch::WriteError(const std::string& message) {
    std::cerr << "kxnet-finder-watch: " << message << std::endl;
    if (!options_.list)  // the table stays the only thing --list prints
        out_.Write({}, EventOutput::Event("error").String("message", message));
}

void FinderWatch::RunSweeps() {
    swept_ = true;
    sweeping_ = true;
    struct Done {
        bool& sweeping;
        ~Done() { sweeping = false; }
    } done{sweeping_};
    if (ping_) session_.PingAll();
    if (arp_) session_.QueryHardwareAddresses();
}

std::optional<FinderWatch::Clock::time_point> FinderWatch::SweepDueAt() const {
    if (options_.list) return std::nullopt;  // --list reads the addresses just before it prints
    if (swept_ || (!ping_ && !arp_) || session_.Table().DeviceCount == 0 || !lastDiscovery_)
        return std::nullopt;
    return *lastDiscovery_ + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.settleSeconds));
}

int FinderWatch::Finish(int exitCode) {
    // The datagrams received so far are taken in, and a last refresh says
    // who is live now; then the summary.
    try {
        session_.Stop();
        session_.RefreshTick();
    } catch (const std::exception& error) {
        WriteError(error.what());
    }
    if (options_.list) {
        try {
            if (arp_) session_.QueryHardwareAddresses();
        } catch (const std::exception& error) {
            WriteError(error.what());
        }
        out_.WriteText(TableText(options_.json));
        return out_.Good() ? exitCode : 1;
    }
    const RefreshFrame& frame = session_.Frame();
    const DeviceTable& table = session_.Table();
    JsonLine fields = EventOutput::Event("summary");
    fields.Number("live", frame.liveCount)
        .Number("known", table.DeviceCount)
        .Number("beacons", table.VendorPackets)
        .Number("other", table.OtherPackets)
        .Number("discarded", session_.Listener().DiscardedAtDeactivation())
        .Number("dropped", static_cast<std::int64_t>(out_.Dropped()));
    out_.Write(frame.applicationTitle + "   " + frame.vendorPanel + "   " + frame.otherPanel,
               fields);
    // The lines above are the log pane's own, which carry neither names nor
    // serial numbers; the table after the summary gives both.
    if (!out_.Json() && (options_.mac || !names_.Empty())) out_.WriteText(TableText(false));
    if (!out_.Good()) return 1;
    return exitCode;
}

int FinderWatch::Run(int signalFd) {
    signalFd_ = signalFd;
    std::optional<Clock::time_point> deadline;
    const std::optional<double> seconds = options_.list ? options_.settleSeconds : options_.seconds;
    if (seconds)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*seconds));

    for (;;) {
        int timeout = -1;
        const auto sooner = [&timeout](Clock::time_point when) {
            const int until = MillisUntil(when);
            timeout = timeout < 0 ? until : std::min(timeout, until);
        };
        if (deadline) sooner(*deadline);
        if (const auto due = SweepDueAt()) sooner(*due);
        // Standard output is polled only while lines wait: a pipe whose
        // reader has gone reports an error even when nothing is asked of it.
        pollfd fds[6] = {{dispatcher_.Fd(), POLLIN, 0},
                         {refreshTimer_.Fd(), POLLIN, 0},
                         {signalFd, POLLIN, 0},
                         {out_.WantsWritable() ? out_.Fd() : -1, POLLOUT, 0},
                         {control_ ? control_->Fd() : -1, POLLIN, 0},
                         {copy_ ? copy_->Fd() : -1, POLLIN, 0}};
        if (::poll(fds, 6, timeout) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[3].revents != 0) out_.OnWritable();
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
        // The lines of one take-in leave together when it ends, their times
        // from one reading of the clocks.
        if (fds[0].revents != 0)
            guarded([this] {
                const EventOutput::Batch batch(out_);
                const WallTimeOfTicks::Hold clocks(eventTimes_);
                dispatcher_.RunPendingFromPoll();
            });
        if (fds[4].revents != 0) control_->OnReadable();
        if (fds[5].revents != 0)
            guarded([this] {
                copy_->OnReadable(
                    [this](std::span<const std::uint8_t> data, const TIdSocketHandle& binding) {
                        session_.IdUDPServer1UDPRead(data, binding);
                    });
            });
        if (fds[1].revents != 0) {
            guarded([this] {
                const EventOutput::Batch batch(out_);
                const WallTimeOfTicks::Hold clocks(eventTimes_);
                refreshTimer_.Acknowledge();
                session_.RefreshTick();
            });
            if (options_.untilLive && session_.Frame().liveCount >= *options_.untilLive)
                return Finish(0);
        }
        if (const auto due = SweepDueAt(); due && Clock::now() >= *due) {
            try {
                guarded([this] { RunSweeps(); });
            } catch (const SweepInterrupted&) {
                return Finish(0);
            }
        }
        if (!out_.Good()) return Finish(1);  // main says why
        if (deadline && Clock::now() >= *deadline) return Finish(options_.untilLive ? 3 : 0);
    }
}

}  // namespace kx::watch
