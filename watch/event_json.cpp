#include "watch/event_json.h"

#include "core/device_facts.h"
#include "core/text_format.h"

namespace kx::watch {

namespace {

// The bytes as the pane writes them, without brackets: "0A FF 00".
std::string HexText(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += HexByte(b);
    }
    return text;
}

JsonLine& Serial(JsonLine& line, std::uint32_t serial) {
    return serial == 0 ? line.Null("serial") : line.Number("serial", serial);
}

bool Known(const FinderEvent& event, const DeviceTable& table) {
    return event.slot >= 1 && event.slot <= table.DeviceCount;
}

JsonLine& Name(JsonLine& line, const FinderEvent& event, const DeviceView& device) {
    const std::string name = Known(event, device.table)
                                 ? device.names.NameOf(device.table, device.facts, event.slot)
                                 : std::string();
    return name.empty() ? line.Null("name") : line.String("name", name);
}

JsonLine SlotObject(std::string_view name, const FinderEvent& event, const DeviceView& device,
                    const timespec& at) {
    JsonLine line = EventObject(name, at);
    line.String("address", event.address);
    Serial(line, Known(event, device.table) ? device.table.Devices[event.slot].Serial : 0);
    line.Number("slot", event.slot);
    return Name(line, event, device);
}

}  // namespace

JsonLine EventObject(std::string_view name, const timespec& at) {
    JsonLine line;
    line.String("time", Rfc3339LocalTime(at)).String("event", name);
    return line;
}

std::optional<JsonLine> EventJson(const FinderEvent& event, const DeviceView& device,
                                  const timespec& at) {
    const auto length = static_cast<std::int64_t>(event.length);
    const auto bytes = static_cast<std::int64_t>(event.bytes.size());
    switch (event.kind) {
        case FinderEventKind::Discovered: return SlotObject("discovered", event, device, at);
        case FinderEventKind::Back: return SlotObject("back", event, device, at);
        case FinderEventKind::Lost: return SlotObject("lost", event, device, at);
        case FinderEventKind::NotTracked:
            return EventObject("not-tracked", at).String("address", event.address);
        case FinderEventKind::WrongLength:
            return EventObject("wrong-length", at)
                .String("address", event.address)
                .Number("length", length);
        case FinderEventKind::BeaconLogged:
            return EventObject("beacon", at)
                .String("address", event.address)
                .String("bytes", HexText(event.bytes));
        case FinderEventKind::OtherLogged:
            return EventObject("other", at)
                .String("address", event.address)
                .Number("port", event.port)
                .Number("length", bytes)
                .String("bytes", HexText(event.bytes));
        case FinderEventKind::Overlong:
            return EventObject("overlong", at).String("address", event.address);
        case FinderEventKind::ReceiveError:
            return EventObject("error", at)
                .String("address", event.address)
                .String("message", event.message);
        case FinderEventKind::PingResult: {
            JsonLine line = EventObject("ping", at);
            line.String("address", event.address).Number("slot", event.slot);
            if (event.replied)
                // From the microsecond clock: a LAN echo takes well under
                // the millisecond the log line counts in.
                line.String("status", "OK")
                    .Decimal("ms", event.roundTripUs, 3)
                    .Number("us", event.roundTripUs);
            else
                line.String("status", event.status).Null("ms").Null("us");
            return Name(line, event, device);
        }
        case FinderEventKind::HardwareAddress: {
            JsonLine line = EventObject("hardware-address", at);
            line.String("address", event.address).Number("slot", event.slot);
            if (event.mac == MacAddress{})  // six zero bytes: the query found none
                line.Null("mac");
            else
                line.String("mac", HardwareAddressText(event.mac));
            Serial(line, HasMakerPrefix(event.mac) ? event.serial : 0);
            return Name(line, event, device);
        }
        case FinderEventKind::SweepStarted:
        case FinderEventKind::PingSent: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kx::watch
