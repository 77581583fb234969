#include "watch/metrics/metrics_recorder.h"

#include <net/if.h>

#include <utility>

#include "core/device_facts.h"
#include "core/system_sources.h"
#include "core/text_format.h"

namespace kx::watch {

namespace {

// An interface's name is asked of the kernel again after this long, so that
// a renamed interface shows its new name.
constexpr std::uint32_t kInterfaceNameLifeMs = 10000;

std::string BeaconIdText(const TKarta& device) {
    std::string text;
    for (const std::uint32_t word : {device.IdLow, device.IdMid, device.IdHigh})
        for (int shift = 0; shift < 32; shift += 8)
            text += HexByte(static_cast<std::uint8_t>(word >> shift));
    return text;
}

double Seconds(const timespec& at) {
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec / 1000000) / 1000.0;
}

}  // namespace

MetricsRecorder::MetricsRecorder(const FinderSession& session, TickSource& clock,
                                 std::string version, NameOfSlot nameOf)
    : session_(session), clock_(clock), version_(std::move(version)), nameOf_(std::move(nameOf)) {}

void MetricsRecorder::Emit(const FinderEvent& event) {
    switch (event.kind) {
        case FinderEventKind::Discovered:
            if (event.slot >= 1 && event.slot <= kSlotCount) slots_[event.slot - 1] = {};
            break;
        case FinderEventKind::Overlong: ++overlong_; break;
        case FinderEventKind::WrongLength: ++wrongLength_; break;
        case FinderEventKind::ReceiveError: ++receiveErrors_; break;
        case FinderEventKind::PingResult: {
            // By address, as the facts keep it: a single device's echo runs
            // over a table of its own.
            const DeviceTable& table = session_.Table();
            for (unsigned k = 1; k <= table.DeviceCount; ++k) {
                if (table.Devices[k].IP != event.address) continue;
                auto& rtt = slots_[k - 1].pingRoundTripSeconds;
                if (event.replied)
                    rtt = static_cast<double>(event.roundTripUs) / 1e6;
                else
                    rtt.reset();
            }
            break;
        }
        default: break;
    }
}

const std::string& MetricsRecorder::InterfaceNameOf(unsigned index, std::uint32_t now) {
    InterfaceName& entry = interfaces_[index];
    if (entry.resolvedAt == 0 || now - entry.resolvedAt >= kInterfaceNameLifeMs) {
        char name[IF_NAMESIZE] = {};
        // An interface that has gone meanwhile has no name: the label is empty.
        entry.name = ::if_indextoname(index, name) != nullptr ? name : "";
        entry.resolvedAt = now == 0 ? 1 : now;
    }
    return entry.name;
}

// The wall-clock time of a last-seen tick, worked out once per beacon: the
// same beacon gives the same time at every refresh.
double MetricsRecorder::LastSeenSeconds(SlotMemory& memory, std::uint32_t lastSeen,
                                        std::uint32_t now) {
    if (memory.lastSeenSeconds < 0 || memory.lastSeenTick != lastSeen) {
        memory.lastSeenTick = lastSeen;
        memory.lastSeenSeconds = Seconds(RealTimeBefore(now - lastSeen));
    }
    return memory.lastSeenSeconds;
}

MetricsSnapshot MetricsRecorder::Snapshot(std::optional<std::uint64_t> kernelDrops,
                                          std::uint64_t outputLinesDropped) {
    const DeviceTable& table = session_.Table();
    const DeviceFactsTable& facts = session_.Facts();
    const RefreshFrame& frame = session_.Frame();
    const std::uint32_t now = clock_.TickCount();
    MetricsSnapshot s;
    s.known = table.DeviceCount;
    s.live = frame.liveCount;
    s.beacons = table.VendorPackets;
    s.otherDatagrams = table.OtherPackets;
    s.overlong = overlong_;
    s.wrongLength = wrongLength_;
    s.kernelDrops = kernelDrops;
    s.receiveErrors = receiveErrors_;
    s.outputLinesDropped = outputLinesDropped;
    s.version = version_;
    const unsigned shown = std::min<unsigned>(table.DeviceCount, frame.rowCount);
    s.devices.reserve(shown);
    for (unsigned k = 1; k <= shown; ++k) {
        const TKarta& device = table.Devices[k];
        const DeviceFacts& fact = facts[k];
        SlotMemory& memory = slots_[k - 1];
        DeviceSample& d = s.devices.emplace_back();
        d.address = device.IP;
        d.beaconId = BeaconIdText(device);
        if (device.Serial != 0) d.serial = std::to_string(device.Serial);
        if (fact.hardwareAddress) d.hardwareAddress = HardwareAddressText(*fact.hardwareAddress);
        if (fact.interfaceIndex != 0) d.interfaceName = InterfaceNameOf(fact.interfaceIndex, now);
        if (nameOf_) d.name = nameOf_(k);
        d.up = frame.rows[k - 1].lamp == Colour::Lime;
        d.lastSeenSeconds = LastSeenSeconds(memory, device.LastSeen, now);
        d.lostCount = fact.lossCount;
        d.pingRoundTripSeconds = memory.pingRoundTripSeconds;
    }
    return s;
}

}  // namespace kx::watch
