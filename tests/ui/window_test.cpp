#include <QtGui/private/qguiapplication_p.h>
#include <gtest/gtest.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <utility>
#include <vector>

#include "net/icmp_echo.h"
#include "net/owned_fd.h"
#include "net/startup_hint.h"
#include "tests/support/paint_counter.h"
#include "tests/support/window_services.h"
#include "ui/desktop/announcer.h"
#include "ui/program/shutdown_signals.h"
#include "ui/window/KXNet_sniffer_main.h"

using namespace kx;

namespace {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        application.SetTitle(QStringLiteral("KX.NET quick finder"));
        form = std::make_unique<TForm1>(application, TestFormServices(port, clock));
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override { form.reset(); }

    void Beacon(const std::string& from, std::uint8_t last = 0) { HandBeacon(*form, from, last); }
    QColor LampPixel(int row) {
        return form->grab().toImage().pixelColor(8 + 7, form->Controls().sh[row - 1]->y() + 7);
    }

    std::uint16_t port = test::FreeUdpPort();
    TApplication application;
    FakeClock* clock = nullptr;
    std::unique_ptr<TForm1> form;
};

TEST_F(WindowTest, LayoutMatchesTheDesign) {
    EXPECT_EQ(form->size(), QSize(564, 309));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "the window is not resizable";
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(form->windowTitle(), "KX7300.NET quick finder");

    const struct {
        QWidget* widget;
        QRect rect;
    } controls[] = {
        {form->Controls().Memo1, {320, 3, 241, 285}},
        {form->Controls().Button1, {8, 8, 75, 25}},
        {form->Controls().cbLogPackets, {94, 6, 120, 17}},
        {form->Controls().StatusBar, {0, 290, 564, 19}},
        {form->Controls().btnPing, {224, 8, 75, 25}},
        {form->Controls().btnMac, {224, 39, 75, 25}},
        {form->Controls().cbLogOtherPackets, {94, 22, 107, 17}},
    };
    for (const auto& c : controls)
        EXPECT_EQ(c.widget->geometry(), c.rect) << c.widget->metaObject()->className();
    EXPECT_EQ(form->Controls().lblKart->pos(), QPoint(8, 48));
    // Sized to their texts in the design's fonts: Tahoma where it is installed.
    if (QFontInfo(form->Controls().lblKart->font()).family() == "Tahoma") {
        EXPECT_EQ(form->Controls().lblKart->size(), QSize(31, 13)) << "design: 30 x 13";
        EXPECT_EQ(form->Controls().lbl[0]->size(), QSize(35, 16)) << "design: 36 x 16";
    }
    const int lampTops[] = {67, 88, 109, 130, 151, 172, 193, 214, 235, 257};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(form->Controls().sh[i]->geometry(), QRect(8, lampTops[i], 15, 15))
            << "row " << i + 1;
        EXPECT_EQ(form->Controls().lbl[i]->pos(), QPoint(29, lampTops[i] - 1)) << "row " << i + 1;
    }
    EXPECT_EQ(form->Controls().Button1->text(), "clear");
    EXPECT_EQ(form->Controls().btnPing->text(), "Ping all");
    EXPECT_EQ(form->Controls().btnMac->text(), "MAC addr.");
    EXPECT_EQ(form->Controls().cbLogPackets->text(), "log Veltrane packets");
    EXPECT_EQ(form->Controls().cbLogOtherPackets->text(), "log other packets");
}

TEST_F(WindowTest, OpensEmptyWithTheLogPaneFocused) {
    EXPECT_EQ(form->Controls().Memo1->LinesCount(), 0) << "the design's sample line never shows";
    EXPECT_EQ(QApplication::focusWidget(), form->Controls().Memo1);
    EXPECT_FALSE(form->Controls().cbLogPackets->isChecked());
    EXPECT_FALSE(form->Controls().cbLogOtherPackets->isChecked());
    EXPECT_EQ(form->Controls().lblKart->Caption(), "lblKart");
    EXPECT_EQ(form->Controls().StatusBar->PanelText(0), "");
    EXPECT_EQ(form->windowIconText(), "KX.NET quick finder");
    for (int row = 1; row <= 10; ++row)
        EXPECT_EQ(LampPixel(row), QColor(128, 128, 128));
    EXPECT_TRUE(form->Session().Running());
    EXPECT_FALSE(form->windowIcon().pixmap(32, 32).isNull()) << "the icon is built in";

    QTest::keyClick(form->Controls().Memo1, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), form->Controls().Memo1) << "Tab leaves the log pane";
    EXPECT_EQ(form->Controls().Memo1->Text(), "");

    form->RefreshTimerTimer();
    EXPECT_EQ(form->windowIconText(), "[0/0] KX.NET quick finder");
    EXPECT_EQ(form->Controls().lblKart->Caption(), "Number of KX7300 devices: 0");
    EXPECT_EQ(form->Controls().StatusBar->PanelText(0), "Veltrane packets: 0");
    EXPECT_EQ(form->Controls().StatusBar->PanelText(1), "non-Veltrane: 0");
}

TEST_F(WindowTest, RowsTurnGreenThenRedAndLogTheLossOnce) {
    clock->now = 1000;
    Beacon("10.0.0.7");
    clock->now = 1299;
    form->RefreshTimerTimer();
    EXPECT_EQ(LampPixel(1), QColor(0, 255, 0));
    EXPECT_EQ(form->Controls().lbl[0]->Caption(), "10.0.0.7      ");
    EXPECT_EQ(form->Controls().lbl[0]->Color(), QColor(Qt::white));
    EXPECT_EQ(form->windowIconText(), "[1/1] KX.NET quick finder");
    EXPECT_EQ(LampPixel(2), QColor(128, 128, 128)) << "rows beyond the devices stay idle";

    clock->now = 1300;
    form->RefreshTimerTimer();
    clock->now = 6300;
    form->RefreshTimerTimer();
    EXPECT_EQ(LampPixel(1), QColor(255, 0, 0));
    EXPECT_EQ(form->Controls().lbl[0]->Caption(), "10.0.0.7        (5 sec ago)");
    EXPECT_EQ(form->windowIconText(), "[0/1] KX.NET quick finder");
    EXPECT_EQ(form->Controls().Memo1->Text(),
              "10.0.0.7: Discovered at 14:05:09\n10.0.0.7: Connection lost at 14:05:09");
}

TEST_F(WindowTest, UnchangedRefreshRepaintsNothing) {
    clock->now = 1000;
    Beacon("10.0.0.7");
    clock->now = 1100;
    form->RefreshTimerTimer();
    QTest::qWait(50);
    PaintCounter lamp(form->Controls().sh[0]), label(form->Controls().lbl[0]),
        bar(form->Controls().StatusBar), count(form->Controls().lblKart);
    for (int i = 0; i < 5; ++i) {
        form->RefreshTimerTimer();
        QTest::qWait(20);
    }
    EXPECT_EQ(lamp.count + label.count + bar.count + count.count, 0);
}

TEST_F(WindowTest, ClearBlanksEveryRowAndTheCounters) {
    clock->now = 1000;
    for (int i = 1; i <= 3; ++i)
        Beacon("10.0.0." + std::to_string(i));
    form->RefreshTimerTimer();
    form->Controls().Button1->click();
    EXPECT_EQ(form->Controls().Memo1->LinesCount(), 0);
    for (int row = 1; row <= 10; ++row) {
        EXPECT_EQ(LampPixel(row), QColor(128, 128, 128)) << "row " << row;
        EXPECT_EQ(form->Controls().lbl[row - 1]->Caption(), "   ");
        EXPECT_EQ(form->Controls().lbl[row - 1]->Color(), form->palette().color(QPalette::Window));
    }
    form->RefreshTimerTimer();
    EXPECT_EQ(form->windowIconText(), "[0/0] KX.NET quick finder");
    EXPECT_EQ(form->Controls().StatusBar->PanelText(0), "Veltrane packets: 0");

    Beacon("10.0.0.3");
    EXPECT_EQ(form->Session().Table().DeviceCount, 1);
    EXPECT_EQ(form->Session().Table().Devices[1].IP, "10.0.0.3");
    EXPECT_EQ(form->Controls().Memo1->Text(), "10.0.0.3: Discovered at 14:05:09");
}

TEST_F(WindowTest, PingAllLogsEachDeviceAndUnticksBeaconLogging) {
    form->Controls().btnPing->click();
    EXPECT_EQ(form->Controls().Memo1->LinesCount(), 0) << "no devices, nothing at all";
    Beacon("10.0.0.7");
    form->Controls().cbLogPackets->setChecked(true);
    form->Controls().btnPing->click();
    EXPECT_FALSE(form->Controls().cbLogPackets->isChecked());
    EXPECT_EQ(form->Controls().Memo1->LineText(form->Controls().Memo1->LinesCount() - 1),
              "Ping 10.0.0.7 ... OK (0 ms)");
}

// A real datagram on the window's own listener travels through the hand-off
// on Qt's event loop into the intake.
TEST_F(WindowTest, DatagramOnTheListenerReachesTheIntake) {
    OwnedFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    form->Controls().cbLogOtherPackets->setChecked(true);
    const std::uint8_t bytes[] = {10, 255, 0};
    ASSERT_EQ(sendto(fd.get(), bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              3);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len);
    fd.reset();
    // A lone datagram waits in the listener's queue for the refresh tick.
    for (int i = 0; i < 100 && form->Session().Table().OtherPackets == 0; ++i) {
        QTest::qWait(10);
        form->RefreshTimerTimer();
    }
    EXPECT_EQ(form->Session().Table().OtherPackets, 1u);
    EXPECT_EQ(form->Controls().Memo1->Text(),
              QString("127.0.0.1:%1 [0A FF 00 ]").arg(ntohs(me.sin_port)));
}

// Processes events until the window has gone, for at most two seconds.
bool WaitUntilHidden(QWidget& window) {
    for (int i = 0; i < 200 && window.isVisible(); ++i)
        QTest::qWait(10);
    return !window.isVisible();
}

// The signal is raised in this process and handled by its event loop.
TEST_F(WindowTest, ShutdownSignalsCloseTheWindowThroughItsCloseHandler) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::signal(signal, SIG_DFL);  // as a desktop session or a terminal starts the finder
        form->show();
        form->Session().Start(port);
        ShutdownSignals shutdown(*form);
        ASSERT_EQ(std::raise(signal), 0);
        EXPECT_TRUE(WaitUntilHidden(*form));
        EXPECT_FALSE(form->Session().Running()) << "the close handler stops the listener";
    }
}

TEST_F(WindowTest, ShutdownSignalIgnoredAtStartStaysIgnored) {
    std::signal(SIGHUP, SIG_IGN);  // started by nohup
    {
        ShutdownSignals shutdown(*form);
        ASSERT_EQ(std::raise(SIGHUP), 0);
        QTest::qWait(200);
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(form->Session().Running());
    }
    std::signal(SIGHUP, SIG_DFL);
}

// Counts the accessibility events of one kind, per object.
QString lastPanelName;

struct AccessibilityEvents {
    static inline std::map<std::pair<QObject*, QAccessible::Event>, int> counts;
    static inline int total = 0;
    static void Record(QAccessibleEvent* event) {
        ++counts[{event->object(), event->type()}];
        ++total;
    }
    // Qt announces changes only while an assistive tool listens; its own
    // accessibility tests switch the platform's side on the same way.
    AccessibilityEvents() {
        counts.clear();
        total = 0;
        QAccessible::installUpdateHandler(&Record);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    }
    ~AccessibilityEvents() {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        QAccessible::installUpdateHandler(nullptr);
    }
    int Of(QObject* object, QAccessible::Event type) { return counts[{object, type}]; }
};

// A screen reader finds the window as a frame, each lamp as an image named
// by its device and state, and each row by its text without its padding; it
// hears a lamp's state change only when it changes.
TEST_F(WindowTest, LampsRowsAndWindowReadAsTheyShow) {
    const auto name = [](QObject* o) {
        return QAccessible::queryAccessibleInterface(o)->text(QAccessible::Name);
    };
    const auto role = [](QObject* o) { return QAccessible::queryAccessibleInterface(o)->role(); };
    EXPECT_EQ(role(form.get()), QAccessible::Window);
    EXPECT_EQ(name(form.get()), "KX7300.NET quick finder");
    for (unsigned i = 0; i < kSlotCount; ++i) {
        EXPECT_EQ(role(form->Controls().sh[i]), QAccessible::Graphic);
        EXPECT_EQ(name(form->Controls().sh[i]), QString("Device %1, unused").arg(i + 1));
        EXPECT_EQ(role(form->Controls().lbl[i]), QAccessible::StaticText);
        EXPECT_EQ(name(form->Controls().lbl[i]), "") << "nine spaces read as nothing";
    }
    EXPECT_EQ(name(form->Controls().Memo1), "Log");
    EXPECT_EQ(name(form->Controls().lblKart), "lblKart");

    AccessibilityEvents events;
    clock->now = 1000;
    Beacon("10.0.0.7");
    for (std::uint32_t t = 1000; t < 1300; t += 50) {
        clock->now = t;
        form->RefreshTimerTimer();
    }
    EXPECT_EQ(name(form->Controls().sh[0]), "Device 1, live");
    EXPECT_EQ(name(form->Controls().lbl[0]), "10.0.0.7");
    EXPECT_EQ(events.Of(form->Controls().sh[0], QAccessible::NameChanged), 1);
    for (std::uint32_t t = 1300; t < 3400; t += 150) {
        clock->now = t;
        form->RefreshTimerTimer();
    }
    EXPECT_EQ(name(form->Controls().sh[0]), "Device 1, lost");
    EXPECT_EQ(form->Controls().lbl[0]->Caption(), "10.0.0.7        (2 sec ago)");
    EXPECT_EQ(name(form->Controls().lbl[0]), "10.0.0.7 (2 sec ago)") << "read without its padding";
    EXPECT_EQ(events.Of(form->Controls().sh[0], QAccessible::NameChanged), 2);
    EXPECT_EQ(events.Of(form->Controls().sh[1], QAccessible::NameChanged), 0);

    form->Controls().Button1->click();
    EXPECT_EQ(name(form->Controls().sh[0]), "Device 1, unused");
    EXPECT_EQ(name(form->Controls().lbl[0]), "");
    EXPECT_EQ(events.Of(form->Controls().sh[0], QAccessible::NameChanged), 3);
}

// Discovery, loss and re-connection are each announced once, in the words
// of their log lines, through the window's notification; the ages that grow
// every second, a steady device's beacons and the sweeps announce nothing.
// Announcements that come together are shown one after another.
TEST_F(WindowTest, DevicePassagesAreAnnouncedOnceInTheWordsOfTheLog) {
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
    QAccessibleInterface* notice = nullptr;
    for (int i = 0; i < window->childCount(); ++i)
        if (window->child(i)->role() == QAccessible::Notification) notice = window->child(i);
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->rect().isEmpty()) << "unseen on the screen";
    EXPECT_FALSE(notice->state().focusable);

    AccessibilityEvents events;
    static std::vector<std::pair<QString, qint64>> heard;  // name, when
    static QElapsedTimer sinceStart;
    heard.clear();
    sinceStart.start();
    QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
        AccessibilityEvents::Record(event);
        if (event->type() == QAccessible::ObjectShow &&
            event->accessibleInterface()->role() == QAccessible::Notification)
            heard.emplace_back(event->accessibleInterface()->text(QAccessible::Name),
                               sinceStart.elapsed());
    });
    clock->now = 1000;
    Beacon("10.0.0.7");
    Beacon("10.0.0.8");                                 // two at once
    for (std::uint32_t t = 1000; t < 6000; t += 150) {  // live, then lost for seconds
        clock->now = t;
        if (t < 1200) {
            Beacon("10.0.0.7");
            Beacon("10.0.0.8");
        }
        form->RefreshTimerTimer();
    }
    form->Controls().btnPing->click();
    Beacon("10.0.0.7");
    const std::vector<QString> expected = {
        "10.0.0.7: Discovered at 14:05:09", "10.0.0.8: Discovered at 14:05:09",
        "10.0.0.7: Connection lost at 14:05:09", "10.0.0.8: Connection lost at 14:05:09",
        "10.0.0.7: Connection established at 14:05:09"};
    for (int i = 0; i < 40 && heard.size() < expected.size(); ++i)
        QTest::qWait(AnnouncementNotice::kSpacingMs / 4);
    QTest::qWait(AnnouncementNotice::kSpacingMs * 2);  // and nothing more
    std::vector<QString> names;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        names.push_back(heard[i].first);
        if (i == 0) continue;
        EXPECT_GE(heard[i].second - heard[i - 1].second, AnnouncementNotice::kSpacingMs - 20)
            << "one after another: " << heard[i].first.toStdString();
    }
    EXPECT_EQ(names, expected);
}

// The finder's own lines, a trim and a replaced last line go into the log
// pane untold, so a screen reader has only the notice to speak; what the
// user types there is told as ever, and so is what happens to other
// objects meanwhile.
TEST_F(WindowTest, LogPaneTellsAssistiveToolsOfTheUsersEditsOnly) {
    TMemo& pane = *form->Controls().Memo1;
    AccessibilityEvents events;
    const auto told = [&](QAccessible::Event type) { return events.Of(&pane, type); };
    for (int i = 0; i < 40; ++i)  // more than the pane shows
        pane.Add("10.0.0.7: Connection lost at 14:05:" + std::to_string(10 + i));
    pane.Flush();
    pane.Add("Pinging 10.0.0.7 ...");
    pane.ReplaceLast("Reply from 10.0.0.7: 1 ms");
    pane.RepaintNow();
    EXPECT_EQ(pane.LinesCount(), 41);
    for (QAccessible::Event type : {QAccessible::TextInserted, QAccessible::TextRemoved,
                                    QAccessible::TextUpdated, QAccessible::TextCaretMoved})
        EXPECT_EQ(told(type), 0) << "event " << type;
    EXPECT_GT(events.Of(pane.verticalScrollBar(), QAccessible::ValueChanged), 0)
        << "its scroll bar still tells that it moved";

    pane.setFocus();
    QTest::keyClicks(&pane, "ab");
    EXPECT_EQ(told(QAccessible::TextInserted), 2);
    EXPECT_EQ(told(QAccessible::TextCaretMoved), 2);
}

// A screen reader asks for offsets beyond the pane's text: the box of the
// place after its last character, the line after the last, offsets it
// learnt before the oldest lines left. The pane answers within its text and
// Qt has nothing to warn of.
TEST_F(WindowTest, LogPaneTextTakesOffsetsBeyondItsEnd) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
    TMemo& pane = *form->Controls().Memo1;
    pane.Add("10.0.0.7: Discovered at 14:05:09");
    pane.Add("10.0.0.7: Connection lost at 14:05:10");
    pane.Flush();
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(&pane);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->role(), QAccessible::EditableText);
    EXPECT_EQ(reader->text(QAccessible::Name), "Log");
    QAccessibleTextInterface& text = *reader->textInterface();
    const int count = text.characterCount();
    EXPECT_EQ(count, pane.Text().size());
    EXPECT_EQ(text.text(0, count + 5), pane.Text()) << "its lines end in line breaks";

    const QRect shown(pane.viewport()->mapToGlobal(QPoint(0, 0)), pane.viewport()->size());
    for (int offset : {0, count - 1}) {
        const QRect box = text.characterRect(offset);
        EXPECT_FALSE(box.isEmpty()) << offset;
        EXPECT_TRUE(shown.contains(box)) << offset << " lies where it shows";
    }
    EXPECT_LT(text.characterRect(0).y(), text.characterRect(count - 1).y());
    EXPECT_TRUE(text.characterRect(count).isEmpty()) << "the end has no character";
    EXPECT_TRUE(text.characterRect(count + 40).isEmpty());
    int start = -1, end = -1;
    const QString last = "10.0.0.7: Connection lost at 14:05:10";
    for (int offset : {count, count + 1, count + 40}) {
        EXPECT_EQ(text.textAtOffset(offset, QAccessible::LineBoundary, &start, &end), last);
        EXPECT_EQ(end, count);
        EXPECT_EQ(text.textAfterOffset(offset, QAccessible::LineBoundary, &start, &end), last);
        EXPECT_EQ(text.attributes(offset, &start, &end).contains("font-family:"), true);
        EXPECT_LE(end, count);
    }
    text.textBeforeOffset(0, QAccessible::CharBoundary, &start, &end);  // before the first
    EXPECT_GE(start, 0);
    text.setCursorPosition(count + 9);
    EXPECT_EQ(text.cursorPosition(), count);
    text.setSelection(0, count - 2, count + 9);
    int from = -1, to = -1;
    text.selection(0, &from, &to);
    EXPECT_EQ(std::make_pair(from, to), std::make_pair(count - 2, count));
    qInstallMessageHandler(before);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(WindowTest, StatusPanelsReadAsTheirText) {
    AccessibilityEvents events;
    Beacon("10.0.0.7");
    form->RefreshTimerTimer();
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form->Controls().StatusBar);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->childCount(), 3);
    EXPECT_EQ(bar->child(0)->text(QAccessible::Name), "Veltrane packets: 1");
    EXPECT_EQ(bar->child(1)->text(QAccessible::Name), "non-Veltrane: 0");
    // Panels have no widget of their own: their events carry no object.
    EXPECT_EQ(events.Of(nullptr, QAccessible::NameChanged), 2) << "panels 0 and 1 were written";
    const int announced = AccessibilityEvents::total;
    form->RefreshTimerTimer();
    EXPECT_EQ(AccessibilityEvents::total, announced) << "an unchanged refresh announces nothing";
}

// A counter that changes with every beacon tells assistive tools at most
// once a second: the first change at once, the rest of that second in one
// notice at its end, carrying the text shown then.
TEST_F(WindowTest, BusyPanelTellsOfItsChangesOnceASecond) {
    AccessibilityEvents events;
    QAccessibleInterface* panel =
        QAccessible::queryAccessibleInterface(form->Controls().StatusBar)->child(0);
    QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
        AccessibilityEvents::Record(event);
        if (event->type() == QAccessible::NameChanged && event->object() == nullptr)
            lastPanelName = event->accessibleInterface()->text(QAccessible::Name);
    });
    QElapsedTimer clockOnTheWall;
    clockOnTheWall.start();
    for (int i = 0; i < 7; ++i) {  // seven changes in 0.7 s, as under traffic
        Beacon("10.0.0.7");
        form->RefreshTimerTimer();
        QTest::qWait(100);
    }
    EXPECT_EQ(events.Of(nullptr, QAccessible::NameChanged), 2) << "panels 0 and 1, at once";
    QTest::qWait(static_cast<int>(std::max<qint64>(0, 1100 - clockOnTheWall.elapsed())));
    EXPECT_EQ(events.Of(nullptr, QAccessible::NameChanged), 3) << "one more, at the second's end";
    EXPECT_EQ(lastPanelName, "Veltrane packets: 7");
    EXPECT_EQ(panel->text(QAccessible::Name), "Veltrane packets: 7");
    QTest::qWait(1100);
    EXPECT_EQ(events.Of(nullptr, QAccessible::NameChanged), 3) << "nothing changed since";
}

// Return and Enter do what Space does on the focused push button: down
// while held, a click on release.
TEST_F(WindowTest, ReturnAndEnterPressTheFocusedButtonAsSpaceDoes) {
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{Qt::Key_Space, Qt::NoModifier},
                {Qt::Key_Return, Qt::NoModifier},
                {Qt::Key_Enter, Qt::KeypadModifier}};
    for (const auto& k : keys) {
        form->Controls().Memo1->Add("a line");
        form->Controls().Button1->setFocus();
        ASSERT_TRUE(form->Controls().Button1->hasFocus());
        QTest::keyPress(form->Controls().Button1, k.key, k.modifiers);
        EXPECT_TRUE(form->Controls().Button1->isDown()) << k.key;
        EXPECT_EQ(form->Controls().Memo1->LinesCount(), 1) << "no click before the key is released";
        QTest::keyRelease(form->Controls().Button1, k.key, k.modifiers);
        EXPECT_FALSE(form->Controls().Button1->isDown()) << k.key;
        EXPECT_EQ(form->Controls().Memo1->LinesCount(), 0) << "clear ran on " << k.key;
    }
    EXPECT_FALSE(form->Controls().Button1->isDefault()) << "no button becomes the default one";
    EXPECT_FALSE(form->Controls().Button1->autoDefault());
}

TEST(WindowStartUp, PortTakenIsReportedAndTheWindowStillRuns) {
    auto [holder, takenPort] = BindFreePort(INADDR_ANY);

    TApplication application;
    application.SetTitle(QStringLiteral("KX.NET quick finder"));
    FormServices services;
    services.listenerPort = takenPort;
    services.makeEcho = [] { return std::make_unique<AnsweringEcho>(); };
    services.makeArp = [] { return std::make_unique<NoArp>(); };
    QString caption, text;
    int boxes = 0;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++boxes;
            caption = box->windowTitle();
            text = box->text();
            box->accept();
        }
    });
    watcher.start(20);
    TForm1 form(application, services);
    watcher.stop();
    holder.reset();
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(caption, "KX.NET quick finder");
    EXPECT_EQ(text, "Could not bind socket. Address and port are already in use.");
    EXPECT_FALSE(form.Session().Running());
    EXPECT_TRUE(form.Session().RefreshArmed()) << "the refresh works without the listener";
}

// The whole line is read from the program's standard error in the desktop
// tests; here the path's quoting and the errors without a hint.
TEST(StartupHint, NamesTheProgramAsTheShellReadsIt) {
    const EchoServiceError noIcmp("Unable to get ping handle", EPERM);
    const std::string hint = StartupHint(noIcmp, "/home/ann/my finder's/KXNet_sniffer");
    EXPECT_NE(hint.find("\"setcap cap_net_raw+ep '/home/ann/my finder'\\''s/KXNet_sniffer'\""),
              std::string::npos)
        << hint;
    EXPECT_NE(StartupHint(noIcmp, "/usr/bin/KXNet_sniffer").find("+ep /usr/bin/KXNet_sniffer\""),
              std::string::npos);
    EXPECT_NE(StartupHint(EchoServiceError("Unable to get ping handle", EACCES), "/bin/x"), "");
    EXPECT_EQ(StartupHint(std::runtime_error("Out of memory"), "/usr/bin/KXNet_sniffer"), "");
    // ICMP is permitted; something else went wrong, which the hint would not mend.
    for (const int openErrno : {EMFILE, ENOBUFS, EAFNOSUPPORT, 0})
        EXPECT_EQ(StartupHint(EchoServiceError("Unable to get ping handle", openErrno), "/bin/x"),
                  "")
            << openErrno;
}

}  // namespace
