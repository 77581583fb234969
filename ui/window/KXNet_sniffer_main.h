// The finder's one window: buttons and check boxes, the device count, ten
// device rows, the log pane and the status bar, plus the listener, the
// refresh timer and the echo component it owns. Its handlers are short: they
// read the controls, call the core or a sweep, and apply the result.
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
#include "core/device_facts.h"
#include "core/device_table.h"
#include "core/refresh.h"
#include "net/echo_component.h"
#include "net/hardware_address_service.h"
#include "net/observed_probes.h"
#include "net/udp_server.h"
#include "ui/desktop/launcher_badge.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/label.h"
#include "ui/toolkit/memo.h"
#include "ui/toolkit/qt_dispatcher.h"
#include "ui/toolkit/shape.h"
#include "ui/toolkit/status_bar.h"
#include "ui/window/device_menus.h"
#include "ui/window/interface_networks.h"

namespace kx {

class QtCheckBox;

// What the window is built with. The program uses the defaults; tests give
// their own port, clock and probes.
struct FormServices {
    std::optional<std::uint16_t> listenerPort;                 // default: the listener's own, 9021
    std::function<std::unique_ptr<EchoComponent>()> makeEcho;  // default: TPing
    std::function<std::unique_ptr<HardwareAddressService>()> makeArp;  // default: neighbour table
    std::function<std::unique_ptr<TickSource>()> makeClock;            // default: monotonic
    std::function<std::unique_ptr<TimeOfDaySource>()> makeTimeOfDay;   // default: locale
    std::function<void()> loadFonts;  // default: LoadWindowFonts, the designed faces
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
    void IdUDPServer1UDPRead(TIdUDPServer& Sender, std::span<const std::uint8_t> AData,
                             const TIdSocketHandle& ABinding);
    void IdUDPServer1UDPException(TIdUDPServer& Sender, const TIdSocketHandle& ABinding,
                                  const std::string& AMessage);
    void RefreshTimerTimer();

    // The device table, owned by the window.
    DeviceTable Table;

    // Controls, in creation order.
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

    // Components.
    QtDispatcher Dispatcher;
    TIdUDPServer IdUDPServer1;
    QTimer RefreshTimer;
    std::unique_ptr<EchoComponent> Ping;
    std::unique_ptr<HardwareAddressService> Arp;
    LauncherBadge Badge;

    // Beside the table: what is known of each device, and its menus.
    DeviceFactsTable Facts;
    std::unique_ptr<InterfaceNetworks> Interfaces;
    std::unique_ptr<DeviceMenus> Menus;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    void PaintLamp(unsigned row, Colour colour);
    void ApplyRefresh(const RefreshFrame& frame);
    // Rows from row 1 on, as many as given; the others keep what they show.
    void ApplyRows(std::span<const RowView> rows);
    void ApplyRow(unsigned row, const RowView& view);
    // The device menus and the facts beside the table (form_device_menus.cpp).
    void BuildDeviceMenus();
    void PingOneDevice(unsigned slot);
    ObservedEcho::Report EchoReport();
    ObservedArp::Report ArpReport();
    void NoteTableChange();

    TApplication& Application;
    FormServices services_;
    std::unique_ptr<TickSource> clock_;
    std::unique_ptr<TimeOfDaySource> timeOfDay_;
    std::unique_ptr<QtCheckBox> logPacketsBox_;
    std::unique_ptr<LogPane> eventLog_;  // the log pane, announcing devices' passages
    RefreshFrame refreshFrame_;          // kept from tick to tick for its storage
};

}  // namespace kx
