#include "tools/beacon_simulator/simulation.h"

#include <poll.h>
#include <time.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kx::sim {
namespace {

constexpr auto kKeyCheckDuringFlood = std::chrono::milliseconds{10};

std::vector<std::uint8_t> Pattern(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

const char* KindName(OneOffKind kind) {
    switch (kind) {
        case OneOffKind::Other: return "other";
        case OneOffKind::WrongLength: return "wrong_length";
        case OneOffKind::Overlong: return "overlong";
    }
    return "?";
}

}  // namespace

std::string SummaryLine(const SendCounts& counts) {
    return "sent beacons=" + std::to_string(counts.beacons) +
           " other=" + std::to_string(counts.other) +
           " wrong_length=" + std::to_string(counts.wrongLength) +
           " overlong=" + std::to_string(counts.overlong) +
           " failed=" + std::to_string(counts.failed);
}

Simulation::Simulation(const Options& options, DatagramSender& sender, std::FILE* events)
    : options_(options), sender_(sender), events_(events) {
    for (const auto& settings : options.devices)
        devices_.push_back(Device{settings, true, {}});
    // A 12-byte datagram that would be a beacon, were it from port 9021.
    const BeaconBytes lookAlike = GeneratedBeaconBytes(0);
    otherPayload_.assign(lookAlike.begin(), lookAlike.end());
    wrongLengthPayload_ = Pattern(options.wrongLength);
    overlongPayload_ = Pattern(kOverlongLength);
}

void Simulation::Prepare() {
    for (const auto& device : devices_)
        sender_.Prepare(device.settings.address, kBeaconPort);
    bool needsOneOffSource = options_.floodKinds.other || options_.floodKinds.wrongLength ||
                             options_.floodKinds.overlong;
    for (const auto& event : options_.events)
        needsOneOffSource = needsOneOffSource || event.kind == EventKind::SendOneOff;
    if (needsOneOffSource) {
        sender_.Prepare(options_.oneOffSource, kBeaconPort);
        sender_.Prepare(options_.oneOffSource, options_.otherPort);
    }
}

void Simulation::Run(KeyInput& keys, const volatile std::sig_atomic_t& stopRequested) {
    start_ = Clock::now();
    const auto deadline =
        options_.duration ? start_ + *options_.duration : Clock::time_point::max();
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        devices_[k].nextDue = start_;
        Event("started device " + std::to_string(k + 1) + " " +
              AddressText(devices_[k].settings.address));
    }
    auto lastKeyCheck = start_;

    while (!stopRequested) {
        auto now = Clock::now();
        if (now >= deadline) break;
        while (nextEvent_ < options_.events.size() &&
               start_ + options_.events[nextEvent_].at <= now)
            Apply(options_.events[nextEvent_++], now);
        if (flooding_ && now >= floodEnd_) {
            flooding_ = false;
            Event("flood ended");
        }

        if (flooding_) {
            // Keys are looked at now and then, so that they cost the flood nothing.
            if (keys.fd() >= 0 && now - lastKeyCheck >= kKeyCheckDuringFlood) {
                lastKeyCheck = now;
                pollfd keyPoll{keys.fd(), POLLIN, 0};
                if (::poll(&keyPoll, 1, 0) > 0 && !HandleKeys(keys.Read(), now)) break;
            }
            if (FloodRound()) continue;
        } else {
            SendDueBeacons(now);
        }

        // Sleep until the next beacon, event or end, or until a key arrives.
        now = Clock::now();
        const auto wait = std::max(NextWake(deadline) - now, Clock::duration::zero());
        const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec timeout{
            static_cast<time_t>(wholeSeconds.count()),
            static_cast<long>(std::chrono::nanoseconds(wait - wholeSeconds).count())};
        pollfd keyPoll{keys.fd(), POLLIN, 0};
        const int ready = ::ppoll(&keyPoll, keys.fd() >= 0 ? 1 : 0, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            throw SendFailure(std::string("waiting failed: ") + std::strerror(errno));
        if (ready > 0) {
            lastKeyCheck = Clock::now();
            if (!HandleKeys(keys.Read(), lastKeyCheck)) break;
        }
    }
    if (flooding_) Event("flood ended");
}

void Simulation::Apply(const ScheduledEvent& event, Clock::time_point now) {
    switch (event.kind) {
        case EventKind::StopDevice: SetRunning(event.device, false, now); break;
        case EventKind::StartDevice: SetRunning(event.device, true, now); break;
        case EventKind::SendOneOff: SendOneOff(event.oneOff); break;
        case EventKind::StartFlood:
            floodEnd_ =
                flooding_ ? std::max(floodEnd_, now + event.floodLength) : now + event.floodLength;
            flooding_ = true;
            Event("flood started for " + std::to_string(event.floodLength.count()) + " ms");
            break;
    }
}

bool Simulation::HandleKeys(const std::string& keys, Clock::time_point now) {
    for (const char key : keys) {
        if (key >= '0' && key <= '9') {
            const int deviceNumber = key == '0' ? 10 : key - '0';
            if (deviceNumber <= static_cast<int>(devices_.size()))
                SetRunning(deviceNumber, !devices_[deviceNumber - 1].running, now);
        } else if (key == 'o') {
            SendOneOff(OneOffKind::Other);
        } else if (key == 'w') {
            SendOneOff(OneOffKind::WrongLength);
        } else if (key == 'l') {
            SendOneOff(OneOffKind::Overlong);
        } else if (key == 'q' || key == 'Q') {
            return false;
        }
    }
    return true;
}

void Simulation::SetRunning(int deviceNumber, bool running, Clock::time_point now) {
    Device& device = devices_[static_cast<std::size_t>(deviceNumber - 1)];
    if (device.running == running) return;
    device.running = running;
    device.nextDue = now;  // a restarted device announces itself at once
    Event(std::string(running ? "started" : "stopped") + " device " + std::to_string(deviceNumber) +
          " " + AddressText(device.settings.address));
}

void Simulation::SendBeacon(const Device& device) {
    Count(sender_.Send(device.settings.address, kBeaconPort, device.settings.bytes),
          counts_.beacons);
}

void Simulation::SendOneOff(OneOffKind kind) {
    switch (kind) {
        case OneOffKind::Other:
            Count(sender_.Send(options_.oneOffSource, options_.otherPort, otherPayload_),
                  counts_.other);
            break;
        case OneOffKind::WrongLength:
            Count(sender_.Send(options_.oneOffSource, kBeaconPort, wrongLengthPayload_),
                  counts_.wrongLength);
            break;
        case OneOffKind::Overlong:
            Count(sender_.Send(options_.oneOffSource, kBeaconPort, overlongPayload_),
                  counts_.overlong);
            break;
    }
    if (!flooding_) Event(std::string("sent ") + KindName(kind));
}

void Simulation::SendDueBeacons(Clock::time_point now) {
    for (auto& device : devices_) {
        if (!device.running || device.nextDue > now) continue;
        SendBeacon(device);
        device.nextDue += device.settings.interval;
        if (device.nextDue <= now)  // fell behind (a flood, a slow machine): no burst to catch up
            device.nextDue = now + device.settings.interval;
    }
}

bool Simulation::FloodRound() {
    bool sentAny = false;
    if (options_.floodKinds.beacons) {
        for (const auto& device : devices_) {
            if (device.running) {
                SendBeacon(device);
                sentAny = true;
            }
        }
    }
    const FloodKinds& kinds = options_.floodKinds;
    const bool overlongRound = floodRound_++ % options_.overlongEvery == 0;
    const std::pair<bool, OneOffKind> others[] = {
        {kinds.other, OneOffKind::Other},
        {kinds.wrongLength, OneOffKind::WrongLength},
        {kinds.overlong && overlongRound, OneOffKind::Overlong}};
    for (const auto& [wanted, kind] : others) {
        if (wanted) {
            SendOneOff(kind);
            sentAny = true;
        }
    }
    return sentAny;
}

Simulation::Clock::time_point Simulation::NextWake(Clock::time_point deadline) const {
    auto wake = deadline;
    if (nextEvent_ < options_.events.size())
        wake = std::min(wake, start_ + options_.events[nextEvent_].at);
    if (flooding_) wake = std::min(wake, floodEnd_);
    for (const auto& device : devices_)
        if (device.running) wake = std::min(wake, device.nextDue);
    return wake;
}

void Simulation::Count(bool sent, std::uint64_t& counter) { ++(sent ? counter : counts_.failed); }

void Simulation::Event(const std::string& line) {
    if (events_ != nullptr) std::fprintf(events_, "%s\n", line.c_str());
}

}  // namespace kx::sim
