// When a lost device is worth telling the user about beyond the window: a
// device that stays lost for a grace time, so that a blip tells nothing, and
// its return, paired with that loss. Follows the finder's events and is
// asked at each refresh what has become due.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device_table.h"
#include "core/finder_events.h"

namespace kx {

struct LossAlert {
    enum class Kind : std::uint8_t { Lost, Back };
    Kind kind = Kind::Lost;
    unsigned slot = 0;
    std::string address;
    std::string line;  // the event's log line
};

// The grace times the user may choose, in milliseconds; the second is the
// default.
inline constexpr std::array<std::uint32_t, 3> kLossGraceChoicesMs = {1000, 5000, 30000};
inline constexpr std::uint32_t kDefaultLossGraceMs = 5000;

class LossAlerts : public FinderEventSink {
public:
    explicit LossAlerts(std::uint32_t graceMs = kDefaultLossGraceMs) : graceMs_(graceMs) {}

    // A loss waiting now keeps the grace it began with.
    void SetGraceMs(std::uint32_t graceMs) { graceMs_ = graceMs; }
    std::uint32_t GraceMs() const { return graceMs_; }

    // Lost starts the slot's grace; Back within it ends the matter silently,
    // Back after its alert gives the return's alert; Discovered (a new
    // device in the slot) forgets the slot.
    void Emit(const FinderEvent& event) override;

    // The alerts that are due at TickCount `now`, in slot order, each once:
    // returns found at their events, and losses whose grace has run out.
    std::vector<LossAlert> Due(std::uint32_t now);

    // The clear command, or the alerts turned off: nothing waits, nothing
    // will be paired.
    void Forget();

private:
    enum class State : std::uint8_t { Quiet, Waiting, Told };
    struct Slot {
        State state = State::Quiet;
        std::uint32_t lostAt = 0;
        std::uint32_t graceMs = 0;
        std::string address;
        std::string line;
        std::optional<LossAlert> back;  // a return to tell at the next Due
    };

    std::uint32_t graceMs_;
    std::array<Slot, kSlotCount> slots_{};
};

}  // namespace kx
