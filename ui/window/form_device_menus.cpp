// The window's side of the device menus: what the menus need of the window,
// and the facts beside the device table kept up to date.
#include "ui/window/KXNet_sniffer_main.h"

namespace kx {

void TForm1::BuildDeviceMenus() {
    Interfaces = std::make_unique<InterfaceNetworks>([this] { Menus->Refresh(); });
    DeviceMenuServices menuServices;
    menuServices.ping = [this](unsigned slot) { PingOneDevice(slot); };
    menuServices.now = [this] { return clock_->TickCount(); };
    menuServices.guard = [this](const std::function<void()>& action) { Application.Guard(action); };
    menuServices.interfaces = [this](unsigned index) { return Interfaces->Lookup(index); };
    Menus = std::make_unique<DeviceMenus>(
        *this, Table, Facts, *Memo1, sh, lbl,
        std::vector<QWidget*>{Button1, cbLogPackets, btnPing, btnMac, cbLogOtherPackets},
        std::move(menuServices));
}

ObservedEcho::Report TForm1::EchoReport() {
    return [this](const std::string& address, bool replied, std::int32_t ms) {
        Facts.EchoAnswered(Table, address, replied, ms);
    };
}

ObservedArp::Report TForm1::ArpReport() {
    return [this](const std::string& address, const MacAddress& mac) {
        Facts.HardwareAddressFound(Table, address, mac);
    };
}

void TForm1::NoteTableChange() {
    Facts.Observe(Table, *timeOfDay_);
    Menus->Refresh();
}

}  // namespace kx
