#include "watch/event_json.h"

#include "core/text_format.h"

#include "watch/json_writer.h"

namespace kx::watch {

namespace {

JsonWriter& Serial(JsonWriter& line, std::uint32_t serial) {
    return serial == 0 ? line.Null("serial") : line.Number("serial", serial);
}

bool Known(const FinderEvent& event, const DeviceTable& table) {
    return event.slot >= 1 && event.slot <= table.DeviceCount;
}

JsonWriter& Name(JsonWriter& line, const FinderEvent& event, const DeviceView& device) {
    const std::string name = Known(event, device.table)
                                 ? device.names.NameOf(device.table, device.facts, event.slot)
                                 : std::string();
    return name.empty() ? line.Null("name") : line.String("name", name);
}

}  // namespace

bool AppendEventJson(std::string& out, const FinderEvent& event, const DeviceView& device,
                     const timespec& at, EventTimeText& times) {
    std::string_view name;
    switch (event.kind) {
        case FinderEventKind::Discovered: name = "discovered"; break;
        case FinderEventKind::Back: name = "back"; break;
        case FinderEventKind::Lost: name = "lost"; break;
        case FinderEventKind::NotTracked: name = "not-tracked"; break;
        case FinderEventKind::WrongLength: name = "wrong-length"; break;
        case FinderEventKind::BeaconLogged: name = "beacon"; break;
        case FinderEventKind::OtherLogged: name = "other"; break;
        case FinderEventKind::Overlong: name = "overlong"; break;
        case FinderEventKind::ReceiveError: name = "error"; break;
        case FinderEventKind::PingResult: name = "ping"; break;
        case FinderEventKind::HardwareAddress: name = "hardware-address"; break;
        case FinderEventKind::SweepStarted:
        case FinderEventKind::PingSent: return false;
    }
    if (name.empty()) return false;  // a kind this build does not know
    JsonWriter line(out);
    line.QuotedWith("time", [&](std::string& text) { times.Append(text, at); })
        .Quoted("event", name)
        .String("address", event.address);
    switch (event.kind) {
        case FinderEventKind::Discovered:
        case FinderEventKind::Back:
        case FinderEventKind::Lost:
            Serial(line, Known(event, device.table) ? device.table.Devices[event.slot].Serial : 0);
            line.Number("slot", event.slot);
            Name(line, event, device);
            break;
        case FinderEventKind::WrongLength:
            line.Number("length", static_cast<std::int64_t>(event.length));
            break;
        case FinderEventKind::BeaconLogged:
            line.QuotedWith("bytes", [&](std::string& text) { AppendHexBytes(text, event.bytes); });
            break;
        case FinderEventKind::OtherLogged:
            line.Number("port", event.port)
                .Number("length", static_cast<std::int64_t>(event.bytes.size()))
                .QuotedWith("bytes", [&](std::string& text) { AppendHexBytes(text, event.bytes); });
            break;
        case FinderEventKind::ReceiveError: line.String("message", event.message); break;
        case FinderEventKind::PingResult:
            line.Number("slot", event.slot);
            if (event.replied)
                // From the microsecond clock: a LAN echo takes well under
                // the millisecond the log line counts in.
                line.Quoted("status", "OK")
                    .Decimal("ms", event.roundTripUs, 3)
                    .Number("us", event.roundTripUs);
            else
                line.String("status", event.status).Null("ms").Null("us");
            Name(line, event, device);
            break;
        case FinderEventKind::HardwareAddress:
            line.Number("slot", event.slot);
            if (event.mac == MacAddress{})  // six zero bytes: the query found none
                line.Null("mac");
            else
                line.Quoted("mac", HardwareAddressText(event.mac));
            Serial(line, HasMakerPrefix(event.mac) ? event.serial : 0);
            Name(line, event, device);
            break;
        default: break;  // the address alone
    }
    line.End();
    return true;
}

}  // namespace kx::watch
