// The log pane's face follows the screen while the finder runs, on Qt's
// offscreen platform with two screens, the second at a scale of 2
// (two_screens.json): moved from one screen to the other, and its own
// screen's scale changed under it, which Qt 6.4 tells a widget nothing of.
#include <QtGui/private/qhighdpiscaling_p.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "tests/support/window_services.h"
#include "ui/toolkit/window_fonts.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

class ScreenScaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QList<QScreen*> screens = QGuiApplication::screens();
        ASSERT_EQ(screens.size(), 2) << "the offscreen platform reads two_screens.json";
        one = screens[0];
        two = screens[1];
        ASSERT_EQ(two->devicePixelRatio(), 2.0);
        form = std::make_unique<TForm1>(application, TestFormServices(test::FreeUdpPort(), clock));
        form->move(one->geometry().topLeft() + QPoint(10, 10));
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->Controls().Memo1->Add("10.0.0.7: Discovered at 14:05:09");
    }
    // The pane painted and its events handled.
    void Settle() {
        form->Controls().Memo1->viewport()->repaint();
        QTest::qWait(20);
    }

    TApplication application;
    FakeClock* clock = nullptr;
    std::unique_ptr<TForm1> form;
    QScreen* one = nullptr;
    QScreen* two = nullptr;
};

TEST_F(ScreenScaleTest, MovedToAScreenOfAnotherScaleThePaneChangesFace) {
    EXPECT_EQ(form->Controls().Memo1->font(), LogFont(1.0));
    const struct {
        QScreen** screen;
        qreal ratio;
    } moves[] = {{&two, 2.0}, {&one, 1.0}, {&two, 2.0}};
    for (const auto& m : moves) {
        form->move((*m.screen)->geometry().topLeft() + QPoint(10, 10));
        Settle();
        ASSERT_EQ(form->screen(), *m.screen);
        EXPECT_EQ(form->Controls().Memo1->devicePixelRatioF(), m.ratio);
        EXPECT_EQ(form->Controls().Memo1->font(), LogFont(m.ratio)) << "at " << m.ratio;
    }
}

TEST_F(ScreenScaleTest, ItsScreenScaledWhileItRunsThePaneChangesFace) {
    for (const qreal factor : {2.0, 1.0}) {
        QHighDpiScaling::setScreenFactor(one, factor);
        Settle();
        Settle();  // the face is chosen after the paint that showed the ratio
        EXPECT_EQ(form->Controls().Memo1->devicePixelRatioF(), factor);
        EXPECT_EQ(form->Controls().Memo1->font(), LogFont(factor)) << "at " << factor;
    }
}

}  // namespace
