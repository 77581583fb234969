#include <gtest/gtest.h>

#include <string>

#include "core/loss_alerts.h"

using namespace kx;

namespace {

FinderEvent Passage(FinderEventKind kind, unsigned slot, std::uint32_t tick) {
    static const std::string address = "198.18.0.12";
    FinderEvent event;
    event.kind = kind;
    event.slot = slot;
    event.address = address;
    event.tick = tick;
    event.timeOfDay = "12:00:0" + std::to_string(tick / 1000);
    return event;
}

std::string Told(LossAlerts& alerts, std::uint32_t now) {
    std::string text;
    for (const LossAlert& alert : alerts.Due(now))
        text += std::to_string(alert.slot) +
                (alert.kind == LossAlert::Kind::Lost ? " lost: " : " back: ") + alert.line + "\n";
    return text;
}

TEST(LossAlertsTest, ALossIsToldOnceAfterItsGraceAndItsReturnIsPairedWithIt) {
    LossAlerts alerts(5000);
    alerts.Emit(Passage(FinderEventKind::Discovered, 2, 0));
    alerts.Emit(Passage(FinderEventKind::Lost, 2, 1000));
    EXPECT_EQ(Told(alerts, 5999), "");
    EXPECT_EQ(Told(alerts, 6000), "2 lost: 198.18.0.12: Connection lost at 12:00:01\n");
    EXPECT_EQ(Told(alerts, 9000), "");
    alerts.Emit(Passage(FinderEventKind::Back, 2, 9000));
    EXPECT_EQ(Told(alerts, 9000), "2 back: 198.18.0.12: Connection established at 12:00:09\n");
    EXPECT_EQ(Told(alerts, 20000), "");
}

TEST(LossAlertsTest, AReturnWithinTheGraceTellsNothing) {
    LossAlerts alerts(1000);
    alerts.Emit(Passage(FinderEventKind::Lost, 1, 1000));
    alerts.Emit(Passage(FinderEventKind::Back, 1, 1999));
    EXPECT_EQ(Told(alerts, 5000), "");
    // A loss that waits keeps its grace when the choice changes.
    alerts.Emit(Passage(FinderEventKind::Lost, 1, 6000));
    alerts.SetGraceMs(30000);
    EXPECT_EQ(Told(alerts, 7000), "1 lost: 198.18.0.12: Connection lost at 12:00:06\n");
}

TEST(LossAlertsTest, ANewDeviceInTheSlotOrAClearForgetsTheLoss) {
    LossAlerts alerts(1000);
    alerts.Emit(Passage(FinderEventKind::Lost, 3, 0));
    EXPECT_NE(Told(alerts, 1000), "");
    alerts.Emit(Passage(FinderEventKind::Discovered, 3, 2000));
    alerts.Emit(Passage(FinderEventKind::Back, 3, 3000));
    EXPECT_EQ(Told(alerts, 3000), "");

    alerts.Emit(Passage(FinderEventKind::Lost, 4, 4000));
    alerts.Forget();
    EXPECT_EQ(Told(alerts, 9000), "");
}

TEST(LossAlertsTest, TheGraceIsMeasuredAcrossTheCounterWrapping) {
    LossAlerts alerts(5000);
    alerts.Emit(Passage(FinderEventKind::Lost, 10, 0xFFFFF000u));
    EXPECT_EQ(Told(alerts, 0x00000100u), "");
    EXPECT_NE(Told(alerts, 0x00000F00u), "");
}

}  // namespace
