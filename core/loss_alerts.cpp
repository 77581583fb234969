#include "core/loss_alerts.h"

#include "core/event_text.h"

namespace kx {

void LossAlerts::Emit(const FinderEvent& event) {
    if (!IsDevicePassage(event.kind) || event.slot < 1 || event.slot > kSlotCount) return;
    Slot& slot = slots_[event.slot - 1];
    switch (event.kind) {
        case FinderEventKind::Discovered: slot = Slot{}; break;
        case FinderEventKind::Lost:
            if (slot.state == State::Told) break;  // its return was never heard
            slot.state = State::Waiting;
            slot.lostAt = event.tick;
            slot.graceMs = graceMs_;
            slot.address = std::string(event.address);
            slot.line = EventLine(event);
            break;
        case FinderEventKind::Back:
            if (slot.state == State::Told)
                slot.back = LossAlert{LossAlert::Kind::Back, event.slot, std::string(event.address),
                                      EventLine(event)};
            slot.state = State::Quiet;
            break;
        default: break;
    }
}

std::vector<LossAlert> LossAlerts::Due(std::uint32_t now) {
    std::vector<LossAlert> due;
    for (unsigned k = 0; k < kSlotCount; ++k) {
        Slot& slot = slots_[k];
        if (slot.back) {
            due.push_back(std::move(*slot.back));
            slot.back.reset();
        }
        // Unsigned difference: TickCount wraps after 49.7 days.
        if (slot.state == State::Waiting && now - slot.lostAt >= slot.graceMs) {
            due.push_back(LossAlert{LossAlert::Kind::Lost, k + 1, slot.address, slot.line});
            slot.state = State::Told;
        }
    }
    return due;
}

void LossAlerts::Forget() { slots_ = {}; }

}  // namespace kx
