// Keeps, on the watch's loop thread, what the metrics need beyond the
// session's table and facts: the counts of the events that leave no trace
// there and each device's last echo to the microsecond. At a refresh it
// takes a snapshot of everything.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/finder_events.h"
#include "core/seams.h"
#include "session/finder_session.h"
#include "watch/metrics/metrics_snapshot.h"

namespace kx::watch {

class MetricsRecorder : public FinderEventSink {
public:
    // The name given to the device of a slot; empty when none.
    using NameOfSlot = std::function<std::string(unsigned slot)>;

    // `clock` is the session's.
    MetricsRecorder(const FinderSession& session, TickSource& clock, std::string version,
                    NameOfSlot nameOf = {});

    void Emit(const FinderEvent& event) override;

    // After a refresh: the table as that refresh judged it. `kernelDrops`
    // and `outputLinesDropped` come from the listener and the output.
    MetricsSnapshot Snapshot(std::optional<std::uint64_t> kernelDrops,
                             std::uint64_t outputLinesDropped);

private:
    struct SlotMemory {
        std::optional<double> pingRoundTripSeconds;
        std::uint32_t lastSeenTick = 0;
        double lastSeenSeconds = -1;  // < 0: not yet turned into wall-clock time
    };
    struct InterfaceName {
        std::string name;
        std::uint32_t resolvedAt = 0;
    };

    const std::string& InterfaceNameOf(unsigned index, std::uint32_t now);
    double LastSeenSeconds(SlotMemory& memory, std::uint32_t lastSeen, std::uint32_t now);

    const FinderSession& session_;
    TickSource& clock_;
    std::string version_;
    NameOfSlot nameOf_;
    std::array<SlotMemory, kSlotCount> slots_{};
    std::map<unsigned, InterfaceName> interfaces_;
    std::uint64_t overlong_ = 0;
    std::uint64_t wrongLength_ = 0;
    std::uint64_t receiveErrors_ = 0;
};

}  // namespace kx::watch
