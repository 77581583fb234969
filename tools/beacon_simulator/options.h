// What the user asked the simulator to do, read from its command line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/beacon.h"

namespace kx::sim {

using Milliseconds = std::chrono::milliseconds;

// One byte more than the finder's receive buffer holds.
inline constexpr std::size_t kOverlongLength = 8193;

using BeaconBytes = std::array<std::uint8_t, kBeaconLength>;

// An IPv4 address in network byte order.
struct Ipv4Address {
    std::uint32_t networkOrder = 0;
    bool operator==(const Ipv4Address&) const = default;
};

struct DeviceSettings {
    Ipv4Address address;
    BeaconBytes bytes{};
    Milliseconds interval{100};
};

// The datagrams that are not beacons of a running device.
enum class OneOffKind { Other, WrongLength, Overlong };

enum class EventKind { StopDevice, StartDevice, SendOneOff, StartFlood };

struct ScheduledEvent {
    Milliseconds at{0};
    EventKind kind = EventKind::StopDevice;
    int device = 0;                         // 1-based, for StopDevice and StartDevice
    OneOffKind oneOff = OneOffKind::Other;  // for SendOneOff
    Milliseconds floodLength{0};            // for StartFlood
};

struct FloodKinds {
    bool beacons = true;
    bool other = false;
    bool wrongLength = false;
    bool overlong = false;
};

struct Options {
    bool showHelp = false;
    bool plain = false;
    bool verbose = false;
    bool readKeys = true;
    Ipv4Address target;  // 127.0.0.1 unless given
    std::uint16_t targetPort = kBeaconPort;
    Ipv4Address oneOffSource;  // 127.0.0.10 unless given
    std::uint16_t otherPort = 9022;
    std::size_t wrongLength = 13;
    std::vector<DeviceSettings> devices;
    std::vector<ScheduledEvent> events;  // sorted by time, stable for equal times
    FloodKinds floodKinds;
    unsigned overlongEvery = 1;  // a flood sends its overlong datagram in every Nth round
    std::optional<Milliseconds> duration;
};

// A bad command line; the message says what is wrong with it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Options ParseOptions(const std::vector<std::string>& arguments);
std::string HelpText();
std::string AddressText(Ipv4Address address);
// The bytes device k (1-based) of --devices sends.
BeaconBytes GeneratedBeaconBytes(int deviceNumber);

}  // namespace kx::sim
