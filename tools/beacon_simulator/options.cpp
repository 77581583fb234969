#include "tools/beacon_simulator/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace kx::sim {
namespace {

constexpr int kMaxDevices = 244;  // 127.0.0.11 .. 127.0.0.254 for --devices
constexpr Milliseconds kLongestTime{24LL * 3600 * 1000};

std::uint32_t LoopbackAddress(int lastByte) {
    return htonl((127u << 24) | static_cast<std::uint32_t>(lastByte));
}

std::optional<long long> WholeNumber(const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

long long NumberIn(const std::string& text, long long lowest, long long highest,
                   const std::string& what) {
    auto value = WholeNumber(text);
    if (!value || *value < lowest || *value > highest)
        throw UsageError(what + " must be a whole number from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not '" + text + "'");
    return *value;
}

// "250", "250ms", "3s" or "1.5s"; a bare number counts milliseconds.
Milliseconds TimeFrom(const std::string& text, const std::string& what) {
    std::string number = text;
    long long scale = 1;
    if (number.size() > 2 && number.ends_with("ms")) {
        number.resize(number.size() - 2);
    } else if (number.size() > 1 && number.ends_with("s")) {
        number.resize(number.size() - 1);
        scale = 1000;
    }
    const auto dot = number.find('.');
    std::string whole = number.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    const bool fractionOk =
        dot == std::string::npos || (!fraction.empty() && fraction.size() <= 3 && scale == 1000 &&
                                     std::all_of(fraction.begin(), fraction.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; }));
    auto wholeValue = WholeNumber(whole);
    if (!fractionOk || !wholeValue || *wholeValue < 0 || whole.front() == '+' ||
        *wholeValue > kLongestTime.count())
        throw UsageError(what + " must be a time such as 250ms, 3s or 1.5s, not '" + text + "'");
    while (fraction.size() < 3)
        fraction += '0';
    long long millis = *wholeValue * scale + (dot == std::string::npos ? 0 : std::stoll(fraction));
    if (millis > kLongestTime.count())
        throw UsageError(what + " is longer than a day: '" + text + "'");
    return Milliseconds{millis};
}

Ipv4Address AddressFrom(const std::string& text, const std::string& what) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        throw UsageError(what + " must be an IPv4 address such as 127.0.0.5, not '" + text + "'");
    return Ipv4Address{parsed.s_addr};
}

// Datagrams go to one host only: never to the wildcard, broadcast or multicast addresses.
Ipv4Address UnicastAddressFrom(const std::string& text, const std::string& what) {
    Ipv4Address address = AddressFrom(text, what);
    const std::uint32_t host = ntohl(address.networkOrder);
    if (host == 0 || host == 0xFFFFFFFFu || (host >> 28) == 0xE)
        throw UsageError(what + " must be the address of one host, not '" + text + "'");
    return address;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

BeaconBytes BytesFrom(const std::string& text) {
    BeaconBytes bytes{};
    if (text.size() != 2 * kBeaconLength)
        throw UsageError("beacon bytes must be 24 hexadecimal digits, not '" + text + "'");
    for (std::size_t i = 0; i < kBeaconLength; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            throw UsageError("beacon bytes must be 24 hexadecimal digits, not '" + text + "'");
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

// Splits "A@B" at its last '@'; without an '@' the second part is empty.
std::pair<std::string, std::string> SplitAt(const std::string& text, char separator) {
    const auto at = text.rfind(separator);
    if (at == std::string::npos) return {text, ""};
    return {text.substr(0, at), text.substr(at + 1)};
}

OneOffKind OneOffFrom(const std::string& text) {
    if (text == "other") return OneOffKind::Other;
    if (text == "wrong_length") return OneOffKind::WrongLength;
    if (text == "overlong") return OneOffKind::Overlong;
    throw UsageError("a datagram kind is other, wrong_length or overlong, not '" + text + "'");
}

FloodKinds FloodKindsFrom(const std::string& text) {
    FloodKinds kinds{false, false, false, false};
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = std::min(text.find(',', start), text.size());
        const std::string kind = text.substr(start, comma - start);
        if (kind == "beacons")
            kinds.beacons = true;
        else if (kind == "other")
            kinds.other = true;
        else if (kind == "wrong_length")
            kinds.wrongLength = true;
        else if (kind == "overlong")
            kinds.overlong = true;
        else
            throw UsageError(
                "--flood-kinds takes beacons, other, wrong_length and overlong, "
                "separated by commas, not '" +
                text + "'");
        start = comma + 1;
    }
    return kinds;
}

struct PendingDevice {
    DeviceSettings settings;
    bool ownInterval = false;
};

class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {
        options_.target = Ipv4Address{LoopbackAddress(1)};
        options_.oneOffSource = Ipv4Address{LoopbackAddress(10)};
    }

    Options Parse() {
        for (index_ = 0; index_ < arguments_.size(); ++index_)
            ParseOne(arguments_[index_]);
        Finish();
        return options_;
    }

private:
    void ParseOne(const std::string& argument) {
        std::string name = argument;
        std::optional<std::string> inlineValue;
        if (argument.starts_with("--")) {
            if (auto equals = argument.find('='); equals != std::string::npos) {
                name = argument.substr(0, equals);
                inlineValue = argument.substr(equals + 1);
            }
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (index_ + 1 >= arguments_.size())
                throw UsageError("option '" + name + "' needs a value");
            return arguments_[++index_];
        };
        auto noValue = [&] {
            if (inlineValue) throw UsageError("option '" + name + "' takes no value");
        };

        if (name == "--help" || name == "-h") {
            noValue();
            options_.showHelp = true;
        } else if (name == "--plain") {
            noValue();
            options_.plain = true;
        } else if (name == "--verbose" || name == "-v") {
            noValue();
            options_.verbose = true;
        } else if (name == "--no-keys") {
            noValue();
            options_.readKeys = false;
        } else if (name == "--devices")
            AddGeneratedDevices(value());
        else if (name == "--device")
            AddDevice(value());
        else if (name == "--interval")
            interval_ = PositiveTime(value(), "--interval");
        else if (name == "--target")
            options_.target = UnicastAddressFrom(value(), "--target");
        else if (name == "--port")
            options_.targetPort = static_cast<std::uint16_t>(NumberIn(value(), 1, 65535, "--port"));
        else if (name == "--from")
            options_.oneOffSource = UnicastAddressFrom(value(), "--from");
        else if (name == "--other-port")
            SetOtherPort(value());
        else if (name == "--wrong-length")
            SetWrongLength(value());
        else if (name == "--stop")
            AddDeviceEvent(value(), EventKind::StopDevice, "--stop");
        else if (name == "--start")
            AddDeviceEvent(value(), EventKind::StartDevice, "--start");
        else if (name == "--send")
            AddOneOff(value());
        else if (name == "--flood")
            AddFlood(value());
        else if (name == "--flood-kinds")
            options_.floodKinds = FloodKindsFrom(value());
        else if (name == "--overlong-every")
            options_.overlongEvery =
                static_cast<unsigned>(NumberIn(value(), 1, 1000000, "--overlong-every"));
        else if (name == "--duration")
            options_.duration = PositiveTime(value(), "--duration");
        else
            throw UsageError("unknown option '" + argument + "'");
    }

    static Milliseconds PositiveTime(const std::string& text, const std::string& what) {
        Milliseconds time = TimeFrom(text, what);
        if (time.count() == 0) throw UsageError(what + " must be longer than 0 ms");
        return time;
    }

    void AddGeneratedDevices(const std::string& text) {
        const int count = static_cast<int>(NumberIn(text, 1, kMaxDevices, "--devices"));
        for (int k = 1; k <= count; ++k)
            devices_.push_back(
                {DeviceSettings{Ipv4Address{LoopbackAddress(10 + k)}, GeneratedBeaconBytes(k)},
                 false});
    }

    // ADDRESS=24HEX or ADDRESS=24HEX,INTERVAL
    void AddDevice(const std::string& text) {
        const auto equals = text.find('=');
        if (equals == std::string::npos)
            throw UsageError("--device takes ADDRESS=BYTES[,INTERVAL], not '" + text + "'");
        PendingDevice device;
        device.settings.address = UnicastAddressFrom(text.substr(0, equals), "--device address");
        const std::string rest = text.substr(equals + 1);
        const auto comma = rest.find(',');
        device.settings.bytes = BytesFrom(rest.substr(0, comma));
        if (comma != std::string::npos) {
            device.settings.interval = PositiveTime(rest.substr(comma + 1), "--device interval");
            device.ownInterval = true;
        }
        devices_.push_back(device);
    }

    void SetOtherPort(const std::string& text) {
        options_.otherPort = static_cast<std::uint16_t>(NumberIn(text, 1, 65535, "--other-port"));
        if (options_.otherPort == kBeaconPort)
            throw UsageError("--other-port must not be the beacon port 9021");
    }

    void SetWrongLength(const std::string& text) {
        options_.wrongLength = static_cast<std::size_t>(NumberIn(text, 0, 8192, "--wrong-length"));
        if (options_.wrongLength == kBeaconLength)
            throw UsageError("--wrong-length must not be the beacon length 12");
    }

    // DEVICE@TIME
    void AddDeviceEvent(const std::string& text, EventKind kind, const std::string& what) {
        auto [device, time] = SplitAt(text, '@');
        if (time.empty())
            throw UsageError(what + " takes DEVICE@TIME such as 2@3s, not '" + text + "'");
        ScheduledEvent event;
        event.kind = kind;
        event.device = static_cast<int>(NumberIn(device, 1, kMaxDevices, what + " device"));
        event.at = TimeFrom(time, what + " time");
        options_.events.push_back(event);
    }

    // KIND@TIME
    void AddOneOff(const std::string& text) {
        auto [kind, time] = SplitAt(text, '@');
        ScheduledEvent event;
        event.kind = EventKind::SendOneOff;
        event.oneOff = OneOffFrom(kind);
        event.at = time.empty() ? Milliseconds{0} : TimeFrom(time, "--send time");
        options_.events.push_back(event);
    }

    // LENGTH or LENGTH@TIME
    void AddFlood(const std::string& text) {
        auto [length, time] = SplitAt(text, '@');
        ScheduledEvent event;
        event.kind = EventKind::StartFlood;
        event.floodLength = PositiveTime(length, "--flood length");
        event.at = time.empty() ? Milliseconds{0} : TimeFrom(time, "--flood time");
        options_.events.push_back(event);
    }

    void Finish() {
        if (options_.showHelp) return;
        if (static_cast<int>(devices_.size()) > kMaxDevices)
            throw UsageError("at most " + std::to_string(kMaxDevices) + " devices, not " +
                             std::to_string(devices_.size()));
        for (auto& device : devices_) {
            if (!device.ownInterval) device.settings.interval = interval_;
            options_.devices.push_back(device.settings);
        }
        for (const auto& event : options_.events) {
            const bool aboutDevice =
                event.kind == EventKind::StopDevice || event.kind == EventKind::StartDevice;
            if (aboutDevice && event.device > static_cast<int>(options_.devices.size()))
                throw UsageError("there is no device " + std::to_string(event.device) + ": " +
                                 std::to_string(options_.devices.size()) + " devices are given");
        }
        if (options_.devices.empty() && options_.events.empty())
            throw UsageError("nothing to send: give --devices N, --device, --send or --flood");
        std::stable_sort(
            options_.events.begin(), options_.events.end(),
            [](const ScheduledEvent& a, const ScheduledEvent& b) { return a.at < b.at; });
    }

    const std::vector<std::string>& arguments_;
    std::size_t index_ = 0;
    Options options_;
    Milliseconds interval_{100};
    std::vector<PendingDevice> devices_;
};

}  // namespace

Options ParseOptions(const std::vector<std::string>& arguments) {
    Parser parser(arguments);
    return parser.Parse();
}

std::string AddressText(Ipv4Address address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr raw{address.networkOrder};
    if (inet_ntop(AF_INET, &raw, text, sizeof text) == nullptr) return "?";
    return text;
}

// Device k: k as a little-endian word in bytes 0-3, then the text "KXNETSIM".
BeaconBytes GeneratedBeaconBytes(int deviceNumber) {
    const auto k = static_cast<std::uint32_t>(deviceNumber);
    return BeaconBytes{static_cast<std::uint8_t>(k),
                       static_cast<std::uint8_t>(k >> 8),
                       static_cast<std::uint8_t>(k >> 16),
                       static_cast<std::uint8_t>(k >> 24),
                       'K',
                       'X',
                       'N',
                       'E',
                       'T',
                       'S',
                       'I',
                       'M'};
}

std::string HelpText() {
    return R"(Usage: beacon_simulator [OPTION]...
Emulates devices that announce themselves with 12-byte UDP beacons sent from
port 9021, so that the finder can be watched without hardware.

Devices (numbered 1, 2, ... in the order given):
  --devices N             N devices (1-244) at 127.0.0.11, 127.0.0.12, ...;
                          device k sends k as a little-endian word in bytes 0-3,
                          then the text KXNETSIM
  --device ADDR=BYTES[,INTERVAL]
                          one device at ADDR sending the 24 hexadecimal digits
                          BYTES, e.g. 127.0.0.5=0102030405060708090A0B0C
  --interval TIME         time between beacons of each device (default 100ms)

Where datagrams go:
  --target ADDR           the finder's address (default 127.0.0.1)
  --port PORT             the finder's port (default 9021)
  --plain                 send through ordinary UDP sockets bound to each
                          device's address and port 9021, instead of a raw
                          socket; for a host of its own, where port 9021 is free

Schedule (TIME counts from the start):
  --stop K@TIME           stop device K, e.g. --stop 2@3s
  --start K@TIME          restart device K, e.g. --start 2@5s
  --send KIND[@TIME]      send one datagram of KIND from the address of --from:
                            other         12 bytes from --other-port
                            wrong_length  --wrong-length bytes from port 9021
                            overlong      8193 bytes from port 9021
  --flood LENGTH[@TIME]   for LENGTH, send as fast as possible: a beacon of each
                          running device, then one datagram of each other kind
                          of --flood-kinds, again and again
  --flood-kinds LIST      comma-separated beacons,other,wrong_length,overlong
                          (default beacons)
  --overlong-every N      in a flood, send the overlong datagram only in every
                          Nth round (default 1)
  --from ADDR             sender of the one-off datagrams (default 127.0.0.10)
  --other-port PORT       sender port of 'other' datagrams (default 9022)
  --wrong-length N        length of 'wrong_length' datagrams (default 13)
  --duration TIME         stop after TIME (default: run until q or Ctrl-C)

Output:
  -v, --verbose           print a line for each event (device started, stopped,
                          one-off sent, flood started and ended)
  --no-keys               do not read keys from standard input
  -h, --help              show this help

Keys while it runs: 1-9 and 0 stop or restart device 1-10; o, w and l send an
other, wrong_length or overlong datagram; q quits.

TIME is a number of milliseconds, or a number with ms or s: 250, 250ms, 1.5s.

At the end it prints one line on standard output:
  sent beacons=N other=N wrong_length=N overlong=N failed=N

Without --plain it needs root or the cap_net_raw capability, since it writes
the IP and UDP headers itself to send from port 9021 while the finder holds it.
Exit status: 0 when done, 1 when sending failed, 2 for a bad command line.
)";
}

}  // namespace kx::sim
