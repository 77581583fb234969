#include "core/event_text.h"

#include <charconv>

#include "core/device_facts.h"
#include "core/text_format.h"

namespace kx {

namespace {

constexpr const char* kDiscoveredAt = ": Discovered at ";
constexpr const char* kConnectionEstablishedAt = ": Connection established at ";
constexpr const char* kConnectionLostAt = ": Connection lost at ";

// Hexadecimal bytes, each followed by a space, as the packet lines show them.
void AppendPaneHexBytes(std::string& text, std::span<const std::uint8_t> bytes) {
    AppendHexBytes(text, bytes);
    if (!bytes.empty()) text += ' ';
}

void AppendNumber(std::string& text, long long value) {
    char digits[20];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::string HardwareAddressLine(const FinderEvent& event) {
    std::string line(event.address);
    line += " >> ";
    line += HardwareAddressText(event.mac);
    if (HasMakerPrefix(event.mac)) line += "  (KX.NET)";
    return line;
}

}  // namespace

void AppendEventLine(std::string& line, const FinderEvent& event) {
    const std::string_view address(event.address);
    switch (event.kind) {
        case FinderEventKind::Discovered:
            line.append(address).append(kDiscoveredAt).append(event.timeOfDay);
            return;
        case FinderEventKind::Back:
            line.append(address).append(kConnectionEstablishedAt).append(event.timeOfDay);
            return;
        case FinderEventKind::Lost:
            line.append(address).append(kConnectionLostAt).append(event.timeOfDay);
            return;
        case FinderEventKind::NotTracked:
            line.append(address).append(": Not tracked, all 10 device rows are in use");
            return;
        case FinderEventKind::WrongLength:
            line.append("UDP packet from ").append(address).append(" has wrong length: ");
            AppendNumber(line, static_cast<long long>(event.length));
            line.append(" instead of 12!");
            return;
        case FinderEventKind::BeaconLogged:
            line.append(address).append("   [");
            AppendPaneHexBytes(line, event.bytes);
            line += ']';
            return;
        case FinderEventKind::OtherLogged:
            line.append(address) += ':';
            AppendNumber(line, event.port);
            line.append(" [");
            AppendPaneHexBytes(line, event.bytes);
            line += ']';
            return;
        case FinderEventKind::Overlong:
        case FinderEventKind::ReceiveError:
            line.append("UDP error! \r\n").append(address).append("\r\n  ").append(event.message);
            return;
        case FinderEventKind::SweepStarted:
            if (event.deviceCount > 1) line.append(event.sweep == SweepKind::Ping ? 47 : 55, '-');
            return;
        case FinderEventKind::PingSent:
            line.append("Pinging ").append(address).append(" ...");
            return;
        case FinderEventKind::PingResult:
            line.append("Ping ").append(address).append(" ... ");
            if (event.replied) {
                line.append("OK (");
                AppendNumber(line, event.elapsedMs);
                line.append(" ms)");
            } else {
                line.append(event.status);
            }
            return;
        case FinderEventKind::HardwareAddress: line += HardwareAddressLine(event); return;
    }
}

std::string EventLine(const FinderEvent& event) {
    std::string line;
    AppendEventLine(line, event);
    return line;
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
        default:
            // One buffer for every line: a flood's lines cost no allocation each.
            line_.clear();
            AppendEventLine(line_, event);
            if (!line_.empty()) pane_.Add(line_);
    }
}

}  // namespace kx
