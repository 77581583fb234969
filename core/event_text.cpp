#include "core/event_text.h"

#include "core/text_format.h"

namespace kx {

namespace {

constexpr const char* kDiscoveredAt = ": Discovered at ";
constexpr const char* kConnectionEstablishedAt = ": Connection established at ";
constexpr const char* kConnectionLostAt = ": Connection lost at ";

// Hexadecimal bytes, each followed by a space, as the packet lines show them.
void AppendHexBytes(std::string& text, std::span<const std::uint8_t> bytes) {
    text.reserve(text.size() + bytes.size() * 3 + 1);
    for (std::uint8_t b : bytes) {
        text += HexByte(b);
        text += ' ';
    }
}

std::string HardwareAddressLine(const FinderEvent& event) {
    std::string line(event.address);
    line += " >> ";
    for (std::size_t j = 0; j < event.mac.size(); ++j) {
        if (j > 0) line += ':';
        line += HexByte(event.mac[j]);
    }
    if (HasMakerPrefix(event.mac)) line += "  (KX.NET)";
    return line;
}

}  // namespace

std::string EventLine(const FinderEvent& event) {
    const std::string address(event.address);
    switch (event.kind) {
        case FinderEventKind::Discovered: return address + kDiscoveredAt + event.timeOfDay;
        case FinderEventKind::Back: return address + kConnectionEstablishedAt + event.timeOfDay;
        case FinderEventKind::Lost: return address + kConnectionLostAt + event.timeOfDay;
        case FinderEventKind::NotTracked:
            return address + ": Not tracked, all 10 device rows are in use";
        case FinderEventKind::WrongLength:
            return "UDP packet from " + address +
                   " has wrong length: " + std::to_string(event.length) + " instead of 12!";
        case FinderEventKind::BeaconLogged: {
            std::string line = address + "   [";
            AppendHexBytes(line, event.bytes);
            return line + "]";
        }
        case FinderEventKind::OtherLogged: {
            std::string line = address + ":" + std::to_string(event.port) + " [";
            AppendHexBytes(line, event.bytes);
            return line + "]";
        }
        case FinderEventKind::Overlong:
        case FinderEventKind::ReceiveError:
            return "UDP error! \r\n" + address + "\r\n  " + std::string(event.message);
        case FinderEventKind::SweepStarted:
            if (event.deviceCount <= 1) return {};
            return std::string(event.sweep == SweepKind::Ping ? 47 : 55, '-');
        case FinderEventKind::PingSent: return "Pinging " + address + " ...";
        case FinderEventKind::PingResult:
            return event.replied
                       ? "Ping " + address + " ... OK (" + std::to_string(event.elapsedMs) + " ms)"
                       : "Ping " + address + " ... " + std::string(event.status);
        case FinderEventKind::HardwareAddress: return HardwareAddressLine(event);
    }
    return {};
}

void PaneWriter::Emit(const FinderEvent& event) {
    switch (event.kind) {
        case FinderEventKind::PingSent:
            pane_.Add(EventLine(event));
            pane_.RepaintNow();  // the progress line shows while the echo waits
            return;
        case FinderEventKind::PingResult:
            pane_.ReplaceLast(EventLine(event));
            pane_.RepaintNow();
            return;
        default: {
            const std::string line = EventLine(event);
            if (!line.empty()) pane_.Add(line);
        }
    }
}

}  // namespace kx
