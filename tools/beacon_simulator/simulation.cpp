#include "simulation.h"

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
           " wrong_length=" + std::to_string(counts.wrong_length) +
           " overlong=" + std::to_string(counts.overlong) +
           " failed=" + std::to_string(counts.failed);
}

Simulation::Simulation(const Options& options, DatagramSender& sender, std::FILE* events)
    : options_(options), sender_(sender), events_(events) {
    for (const auto& settings : options.devices)
        devices_.push_back(Device{settings, true, {}});
    // A 12-byte datagram that would be a beacon, were it from port 9021.
    const BeaconBytes look_alike = GeneratedBeaconBytes(0);
    other_payload_.assign(look_alike.begin(), look_alike.end());
    wrong_length_payload_ = Pattern(options.wrong_length);
    overlong_payload_ = Pattern(kOverlongLength);
}

void Simulation::Prepare() {
    for (const auto& device : devices_)
        sender_.Prepare(device.settings.address, kBeaconPort);
    bool needs_one_off_source = options_.flood_kinds.other || options_.flood_kinds.wrong_length ||
                                options_.flood_kinds.overlong;
    for (const auto& event : options_.events)
        needs_one_off_source = needs_one_off_source || event.kind == EventKind::SendOneOff;
    if (needs_one_off_source) {
        sender_.Prepare(options_.one_off_source, kBeaconPort);
        sender_.Prepare(options_.one_off_source, options_.other_port);
    }
}

void Simulation::Run(KeyInput& keys, const volatile std::sig_atomic_t& stop_requested) {
    start_ = Clock::now();
    const auto deadline =
        options_.duration ? start_ + *options_.duration : Clock::time_point::max();
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        devices_[k].next_due = start_;
        Event("started device " + std::to_string(k + 1) + " " +
              AddressText(devices_[k].settings.address));
    }
    auto last_key_check = start_;

    while (!stop_requested) {
        auto now = Clock::now();
        if (now >= deadline) break;
        while (next_event_ < options_.events.size() &&
               start_ + options_.events[next_event_].at <= now)
            Apply(options_.events[next_event_++], now);
        if (flooding_ && now >= flood_end_) {
            flooding_ = false;
            Event("flood ended");
        }

        if (flooding_) {
            // Keys are looked at now and then, so that they cost the flood nothing.
            if (keys.fd() >= 0 && now - last_key_check >= kKeyCheckDuringFlood) {
                last_key_check = now;
                pollfd key_poll{keys.fd(), POLLIN, 0};
                if (::poll(&key_poll, 1, 0) > 0 && !HandleKeys(keys.Read(), now)) break;
            }
            if (FloodRound()) continue;
        } else {
            SendDueBeacons(now);
        }

        // Sleep until the next beacon, event or end, or until a key arrives.
        now = Clock::now();
        const auto wait = std::max(NextWake(deadline) - now, Clock::duration::zero());
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec timeout{
            static_cast<time_t>(whole_seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(wait - whole_seconds).count())};
        pollfd key_poll{keys.fd(), POLLIN, 0};
        const int ready = ::ppoll(&key_poll, keys.fd() >= 0 ? 1 : 0, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            throw SendFailure(std::string("waiting failed: ") + std::strerror(errno));
        if (ready > 0) {
            last_key_check = Clock::now();
            if (!HandleKeys(keys.Read(), last_key_check)) break;
        }
    }
    if (flooding_) Event("flood ended");
}

void Simulation::Apply(const ScheduledEvent& event, Clock::time_point now) {
    switch (event.kind) {
        case EventKind::StopDevice: SetRunning(event.device, false, now); break;
        case EventKind::StartDevice: SetRunning(event.device, true, now); break;
        case EventKind::SendOneOff: SendOneOff(event.one_off); break;
        case EventKind::StartFlood:
            flood_end_ = flooding_ ? std::max(flood_end_, now + event.flood_length)
                                   : now + event.flood_length;
            flooding_ = true;
            Event("flood started for " + std::to_string(event.flood_length.count()) + " ms");
            break;
    }
}

bool Simulation::HandleKeys(const std::string& keys, Clock::time_point now) {
    for (const char key : keys) {
        if (key >= '0' && key <= '9') {
            const int device_number = key == '0' ? 10 : key - '0';
            if (device_number <= static_cast<int>(devices_.size()))
                SetRunning(device_number, !devices_[device_number - 1].running, now);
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

void Simulation::SetRunning(int device_number, bool running, Clock::time_point now) {
    Device& device = devices_[static_cast<std::size_t>(device_number - 1)];
    if (device.running == running) return;
    device.running = running;
    device.next_due = now;  // a restarted device announces itself at once
    Event(std::string(running ? "started" : "stopped") + " device " +
          std::to_string(device_number) + " " + AddressText(device.settings.address));
}

void Simulation::SendBeacon(const Device& device) {
    Count(sender_.Send(device.settings.address, kBeaconPort, device.settings.bytes),
          counts_.beacons);
}

void Simulation::SendOneOff(OneOffKind kind) {
    switch (kind) {
        case OneOffKind::Other:
            Count(sender_.Send(options_.one_off_source, options_.other_port, other_payload_),
                  counts_.other);
            break;
        case OneOffKind::WrongLength:
            Count(sender_.Send(options_.one_off_source, kBeaconPort, wrong_length_payload_),
                  counts_.wrong_length);
            break;
        case OneOffKind::Overlong:
            Count(sender_.Send(options_.one_off_source, kBeaconPort, overlong_payload_),
                  counts_.overlong);
            break;
    }
    if (!flooding_) Event(std::string("sent ") + KindName(kind));
}

void Simulation::SendDueBeacons(Clock::time_point now) {
    for (auto& device : devices_) {
        if (!device.running || device.next_due > now) continue;
        SendBeacon(device);
        device.next_due += device.settings.interval;
        if (device.next_due <= now)  // fell behind (a flood, a slow machine): no burst to catch up
            device.next_due = now + device.settings.interval;
    }
}

bool Simulation::FloodRound() {
    bool sent_any = false;
    if (options_.flood_kinds.beacons) {
        for (const auto& device : devices_) {
            if (device.running) {
                SendBeacon(device);
                sent_any = true;
            }
        }
    }
    const FloodKinds& kinds = options_.flood_kinds;
    const std::pair<bool, OneOffKind> others[] = {{kinds.other, OneOffKind::Other},
                                                  {kinds.wrong_length, OneOffKind::WrongLength},
                                                  {kinds.overlong, OneOffKind::Overlong}};
    for (const auto& [wanted, kind] : others) {
        if (wanted) {
            SendOneOff(kind);
            sent_any = true;
        }
    }
    return sent_any;
}

Simulation::Clock::time_point Simulation::NextWake(Clock::time_point deadline) const {
    auto wake = deadline;
    if (next_event_ < options_.events.size())
        wake = std::min(wake, start_ + options_.events[next_event_].at);
    if (flooding_) wake = std::min(wake, flood_end_);
    for (const auto& device : devices_)
        if (device.running) wake = std::min(wake, device.next_due);
    return wake;
}

void Simulation::Count(bool sent, std::uint64_t& counter) { ++(sent ? counter : counts_.failed); }

void Simulation::Event(const std::string& line) {
    if (events_ != nullptr) std::fprintf(events_, "%s\n", line.c_str());
}

}  // namespace kx::sim
