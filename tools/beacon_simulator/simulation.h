// Runs the emulated devices, the schedule, the keys and the floods until the
// duration ends, q is pressed or a stop is requested.
#pragma once

#include "tools/beacon_simulator/datagram_sender.h"
#include "tools/beacon_simulator/key_input.h"
#include "tools/beacon_simulator/options.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kx::sim {

struct SendCounts {
    std::uint64_t beacons = 0;
    std::uint64_t other = 0;
    std::uint64_t wrongLength = 0;
    std::uint64_t overlong = 0;
    std::uint64_t failed = 0;  // dropped by the system at sending
};

// "sent beacons=N other=N wrong_length=N overlong=N failed=N"
std::string SummaryLine(const SendCounts& counts);

class Simulation {
public:
    using Clock = std::chrono::steady_clock;

    // Event lines go to `events` when it isn't null.
    Simulation(const Options& options, DatagramSender& sender, std::FILE* events);

    // Binds or opens what the schedule will need, so that setup errors show
    // before the first datagram. Throws SendFailure.
    void Prepare();
    // Throws SendFailure; the counts so far stay readable through counts().
    void Run(KeyInput& keys, const volatile std::sig_atomic_t& stopRequested);
    const SendCounts& counts() const { return counts_; }

private:
    struct Device {
        DeviceSettings settings;
        bool running = true;
        Clock::time_point nextDue;
    };

    void Apply(const ScheduledEvent& event, Clock::time_point now);
    bool HandleKeys(const std::string& keys, Clock::time_point now);  // false: quit
    void SetRunning(int deviceNumber, bool running, Clock::time_point now);
    void SendBeacon(const Device& device);
    void SendOneOff(OneOffKind kind);
    void SendDueBeacons(Clock::time_point now);
    bool FloodRound();  // false when there is nothing to send
    Clock::time_point NextWake(Clock::time_point deadline) const;
    void Count(bool sent, std::uint64_t& counter);
    void Event(const std::string& line);

    const Options& options_;
    DatagramSender& sender_;
    std::FILE* events_;
    std::vector<Device> devices_;
    std::vector<std::uint8_t> otherPayload_;
    std::vector<std::uint8_t> wrongLengthPayload_;
    std::vector<std::uint8_t> overlongPayload_;
    Clock::time_point start_;
    std::size_t nextEvent_ = 0;
    bool flooding_ = false;
    unsigned floodRound_ = 0;
    Clock::time_point floodEnd_;
    SendCounts counts_;
};

}  // namespace kx::sim
