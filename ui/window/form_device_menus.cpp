// The window's side of the device menus: what the menus need of the window.
#include "ui/window/KXNet_sniffer_main.h"

namespace kx {

void TForm1::BuildDeviceMenus() {
    Interfaces = std::make_unique<InterfaceNetworks>([this] { Menus_->Refresh(); });
    DeviceMenuServices menuServices;
    menuServices.ping = [this](unsigned slot) { session_->PingOne(slot); };
    menuServices.now = [this] { return clock_->TickCount(); };
    menuServices.guard = [this](const std::function<void()>& action) { Application.Guard(action); };
    menuServices.interfaces = [this](unsigned index) { return Interfaces->Lookup(index); };
    menuServices.namesPath = services_.namesPath;
    menuServices.reach = services_.reach;
    menuServices.extendDevicesMenu = [this](QMenu& devices) {
        lossNotifications_->AddEntries(devices);
    };
    menuServices.makeDiagnosis = [this](QWidget& owner) {
        return new DiagnosisWindow(&owner, *session_, services_.diagnosis);
    };
    Menus_ = std::make_unique<DeviceMenus>(
        *this, session_->Table(), session_->Facts(), *controls_.Memo1, controls_.sh, controls_.lbl,
        std::vector<QWidget*>{controls_.Button1, controls_.cbLogPackets, controls_.btnPing,
                              controls_.btnMac, controls_.cbLogOtherPackets},
        std::move(menuServices));
    announcer_->nameOf = [this](unsigned slot) {
        return Menus_->Names().NameOf(session_->Table(), session_->Facts(), slot);
    };
    lossNotifications_->nameOf = announcer_->nameOf;
}

}  // namespace kx
