// What the finder tells its front ends: one typed event for everything that
// happens to a device or a datagram, in the order it happens. The log pane's
// lines are one rendering of these events (core/event_text.h); the watch's
// text and JSON lines, the screen reader's announcements and the facts kept
// beside the device table are others. Nothing ever reads a line back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kx {

enum class FinderEventKind : std::uint8_t {
    Discovered,       // a new device took slot `slot`
    Back,             // a lost device is heard again
    Lost,             // a device fell silent (the refresh found it so)
    NotTracked,       // a device heard while all ten slots are taken (once until clear)
    WrongLength,      // a datagram from the beacon port that is not 12 bytes long
    BeaconLogged,     // a beacon, with "log Veltrane packets" ticked
    OtherLogged,      // a datagram from another port, with "log other packets" ticked
    Overlong,         // a datagram longer than the listener delivers
    ReceiveError,     // the listener failed to receive, or a handler failed
    SweepStarted,     // "Ping all" or "MAC addr." begins over `deviceCount` devices
    PingSent,         // an echo request goes to `address`; its outcome follows
    PingResult,       // the outcome of that echo
    HardwareAddress,  // a hardware-address query's answer
};

enum class SweepKind : std::uint8_t { Ping, HardwareAddress };

using MacAddress = std::array<std::uint8_t, 6>;

// One event. Views (address, bytes, message) are valid only while the event
// is being delivered; a subscriber that keeps one copies it.
struct FinderEvent {
    FinderEventKind kind = FinderEventKind::Discovered;
    unsigned slot = 0;         // the device's slot, 1 to 10; 0 when none
    std::string_view address;  // the device's or the sender's address
    std::uint16_t port = 0;    // the sender's port, for datagrams
    // TickCount when it happened: a datagram's arrival for what it caused,
    // the refresh that found a loss, the end of an echo or query; 0 (not
    // read) for SweepStarted and PingSent, which only pace the log pane.
    std::uint32_t tick = 0;
    // The time of day of `tick` as the log lines write it; set for
    // Discovered, Back and Lost only.
    std::string timeOfDay;
    std::span<const std::uint8_t> bytes;  // BeaconLogged, OtherLogged
    std::size_t length = 0;               // WrongLength: the datagram's length
    std::string_view message;             // ReceiveError, Overlong: the error's text
    // SweepStarted.
    SweepKind sweep = SweepKind::Ping;
    unsigned deviceCount = 0;
    // PingResult: whether the reply came, the wait as the up-time counter
    // measured it (what the log line shows), the round trip in microseconds
    // of the monotonic clock, and the reason when no reply came.
    bool replied = false;
    std::int32_t elapsedMs = 0;
    std::int64_t roundTripUs = 0;
    std::string_view status;
    // HardwareAddress: six zero bytes when the query failed; the serial
    // number it gives (0: none, the address is not the maker's).
    MacAddress mac{};
    std::uint32_t serial = 0;
};

// Whatever takes the events: a front end's renderer, a test's recorder.
class FinderEventSink {
public:
    virtual ~FinderEventSink() = default;
    virtual void Emit(const FinderEvent& event) = 0;
};

// 00-16-42: the device maker's prefix. Its addresses carry the device's
// serial number in their last two bytes.
inline bool HasMakerPrefix(const MacAddress& mac) {
    return mac[0] == 0x00 && mac[1] == 0x16 && mac[2] == 0x42;
}
inline std::uint32_t MakerSerial(const MacAddress& mac) { return mac[4] * 256u + mac[5]; }

// Whether the event tells of a device's passage: found, lost, back.
inline bool IsDevicePassage(FinderEventKind kind) {
    return kind == FinderEventKind::Discovered || kind == FinderEventKind::Back ||
           kind == FinderEventKind::Lost;
}

}  // namespace kx
