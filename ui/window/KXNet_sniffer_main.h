// The finder's one window: buttons and check boxes, the device count, ten
// device rows, the log pane and the status bar, on a finder session it owns
// with its echo component and hardware-address query. Its handlers are
// short: they read the controls, ask the session, and show what it tells.
#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/beacon.h"
#include "core/event_text.h"
#include "core/refresh.h"
#include "net/echo_component.h"
#include "net/hardware_address_service.h"
#include "session/control_place.h"
#include "session/finder_session.h"
#include "ui/desktop/announcer.h"
#include "ui/desktop/launcher_badge.h"
#include "ui/desktop/loss_notifications.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/label.h"
#include "ui/toolkit/memo.h"
#include "ui/toolkit/qt_dispatcher.h"
#include "ui/toolkit/shape.h"
#include "ui/toolkit/status_bar.h"
#include "ui/window/device_menus.h"
#include "ui/window/diagnosis_window.h"
#include "ui/window/interface_networks.h"
#include "ui/window/list_answering.h"

namespace kx {

class QtCheckBox;

// What the window is built with. The program uses the defaults; tests give
// their own port, clock, probes and refresh timer.
struct FormServices {
    std::optional<std::uint16_t> listenerPort;                 // default: the listener's own, 9021
    std::function<std::unique_ptr<EchoComponent>()> makeEcho;  // default: TPing
    std::function<std::unique_ptr<HardwareAddressService>()> makeArp;  // default: neighbour table
    std::function<std::unique_ptr<TickSource>()> makeClock;            // default: monotonic
    std::function<std::unique_ptr<TimeOfDaySource>()> makeTimeOfDay;   // default: locale
    std::function<void()> loadFonts;  // default: LoadWindowFonts, the designed faces
    // The refresh timer, calling `fire` when it expires; default: a precise
    // single-shot QTimer. A test that drives the refresh itself gives one
    // that never fires.
    std::function<std::unique_ptr<OneShotTimer>(std::function<void()> fire)> makeRefreshTimer;
    DeviceReachServices reach;  // default: NetworkManager on the system bus, ARP probes
    // Where the notifications of lost devices are sent and the choice is
    // kept; default: the session bus, LossNotifications::DefaultSettingsPath.
    std::optional<QDBusConnection> notificationBus;
    QString settingsPath;
    std::string namesPath;       // default: WindowNamesPath()
    DiagnosisSources diagnosis;  // default: this computer's interfaces and ufw files
    // Where the window answers kxnet-finder-watch --list; default: nowhere.
    // The program gives its user's runtime folder (UserControlPlace).
    std::optional<ControlPlace> listPlace;
};

// The window's controls, in creation order, for the code and the tests that
// look at what the window shows.
struct FormControls {
    TLabel* lblKart = nullptr;
    std::array<TShape*, kSlotCount> sh{};   // sh[0] is sh1
    std::array<TLabel*, kSlotCount> lbl{};  // lbl[0] is lbl1
    TMemo* Memo1 = nullptr;
    QPushButton* Button1 = nullptr;
    QCheckBox* cbLogPackets = nullptr;
    TStatusBar* StatusBar = nullptr;
    QPushButton* btnPing = nullptr;
    QPushButton* btnMac = nullptr;
    QCheckBox* cbLogOtherPackets = nullptr;
};

class TForm1 : public QWidget {
public:
    // Builds the window and its components, then runs FormCreate. Throws when
    // a component can't be built (the echo service can't be opened).
    explicit TForm1(TApplication& application, FormServices services = {});
    ~TForm1() override;

    // Handlers.
    void FormCreate();
    void FormClose();
    void Button1Click();
    void btnPingClick();
    void btnMacClick();
    void RefreshTimerTimer();

    const FormControls& Controls() const { return controls_; }
    // The finder behind the window: its table, facts, listener and events.
    FinderSession& Session() { return *session_; }
    DeviceMenus& Menus() { return *Menus_; }
    // Called after each refresh has been shown (a probe that samples the
    // window at its own pace).
    void SetRefreshObserver(std::function<void()> observer) {
        refreshObserver_ = std::move(observer);
    }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The window's parts that see the session's events: the log pane (which
    // announces devices' passages) and nothing else; the rows, lamps and
    // title follow each refresh.
    void BuildControls();
    void BuildSession();
    void PaintLamp(unsigned row, Colour colour);
    void ApplyRefresh(const RefreshFrame& frame);
    // Rows from row 1 on, as many as given; the others keep what they show.
    void ApplyRows(std::span<const RowView> rows);
    void ApplyRow(unsigned row, const RowView& view);
    // The device menus beside the table (form_device_menus.cpp).
    void BuildDeviceMenus();
    // Answering --list with the table of "Copy device list" (form_list_answering.cpp).
    void AnswerList();

    TApplication& Application;
    FormServices services_;
    FormControls controls_;
    QtDispatcher Dispatcher;
    std::unique_ptr<TickSource> clock_;
    std::unique_ptr<TimeOfDaySource> timeOfDay_;
    std::unique_ptr<OneShotTimer> RefreshTimer;
    std::unique_ptr<QtCheckBox> logPacketsBox_;
    std::unique_ptr<QtCheckBox> logOthersBox_;
    std::unique_ptr<Announcer> announcer_;  // devices' passages for screen readers
    std::unique_ptr<LossNotifications> lossNotifications_;
    std::unique_ptr<PaneWriter> paneWriter_;  // the session's events as the pane's lines
    std::unique_ptr<EchoComponent> Ping;
    std::unique_ptr<HardwareAddressService> Arp;
    LauncherBadge Badge;
    std::unique_ptr<InterfaceNetworks> Interfaces;
    std::unique_ptr<DeviceMenus> Menus_;
    std::function<void()> refreshObserver_;
    // Last: it stops its listener before what its events reach goes away.
    std::unique_ptr<FinderSession> session_;
    // It asks the session, so it goes before it; it reaches no events.
    std::unique_ptr<ListAnswering> listAnswering_;
};

}  // namespace kx
